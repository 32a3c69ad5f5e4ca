/*
 * Keeps the event's name pointer and defines its virtual destructor.
 */
#include "kzplat/src/Event.h"

namespace KZPLAT {

Event::Event(const char* name) : _name(name) {}

Event::~Event() = default;

}  // namespace KZPLAT
