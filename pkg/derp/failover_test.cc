#include "pkg/derp/failover.h"
