#include "readers/poller.h"
#include "app/window_state.h"
