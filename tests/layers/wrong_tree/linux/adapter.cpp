#include "base/dispatch.h"
#include "readers/battery_source.h"
#include "readers/poller.h"
#include "../app/bundle.h"
