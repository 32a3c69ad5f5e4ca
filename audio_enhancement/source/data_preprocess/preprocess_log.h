#pragma once

// Lines of the input stage and the timestamp tracker that go both to the
// instance's text log and to the process-wide log callback.

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/AELogRoute.h"

#define AELOG_TEXT_AND_ROUTE(logger, category, level, routeLevel, ...) \
  do {                                                                 \
    AELOG_TEXT((logger), (category), (level), __VA_ARGS__);            \
    AE_LOG_ROUTE((routeLevel), __VA_ARGS__);                           \
  } while (0)
