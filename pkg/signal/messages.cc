#include "pkg/signal/messages.h"
