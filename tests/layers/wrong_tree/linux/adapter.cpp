#include "../app/bundle.h"
#include "base/dispatch.h"
#include "readers/battery_source.h"
#include "readers/poller.h"
