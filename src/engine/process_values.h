// The values the threads hand each other live below every subsystem, so the phone sync can reach them too.
#pragma once

#include "app/process_values.h"
