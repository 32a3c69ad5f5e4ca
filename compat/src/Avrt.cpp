/*
 * Forwards thread scheduling requests to KZPLAT; the handle from entering is what the priority and
 * revert calls take, and both return FALSE for null.
 */
#include "compat/src/Avrt.h"

#include <string>

#include "compat/src/VirtualDevices.h"
#include "kzplat/src/MmScheduling.h"

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  // Checked before counting, so a null name or an injected fault leaves kAvEnter unchanged.
  if (!taskName || FAILED(compat::vdev::takeFault("AvSetMmThreadCharacteristicsW"))) return nullptr;
  // Task names are ASCII.
  std::string name;
  for (const wchar_t* p = taskName; *p; ++p) name.push_back(static_cast<char>(*p & 0x7F));
  if (taskIndex) *taskIndex = 1;
  compat::vdev::count(compat::vdev::Counter::kAvEnter);
  return KZPLAT::mmEnterClass(name.c_str());
}

BOOL AvSetMmThreadPriority(HANDLE handle, AVRT_PRIORITY priority) {
  if (!handle) return FALSE;
  // NORMAL and below still return TRUE but change nothing.
  if (priority >= AVRT_PRIORITY_HIGH) KZPLAT::mmSetHighPriority(static_cast<KZPLAT::MmThreadHandle*>(handle));
  return TRUE;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE handle) {
  if (!handle) return FALSE;
  compat::vdev::count(compat::vdev::Counter::kAvRevert);
  KZPLAT::mmRevert(static_cast<KZPLAT::MmThreadHandle*>(handle));
  return TRUE;
}
