// Everything of the Vendrake client library.
#pragma once

#include "vendrake/bus.h"
#include "vendrake/census.h"
#include "vendrake/connection.h"
#include "vendrake/error.h"
#include "vendrake/history.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/metrics.h"
#include "vendrake/public.h"
#include "vendrake/restart.h"
#include "vendrake/settings.h"
#include "vendrake/sites.h"
