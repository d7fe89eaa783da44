// Every record of the bus, and the JSON forms of those that travel to the browsers.
#pragma once

#include "backend/eventbus/events_json.h"
#include "backend/eventbus/events_mediasource.h"
#include "backend/eventbus/events_obsclient.h"
#include "backend/eventbus/events_scheduler.h"
#include "backend/eventbus/events_webserver.h"
#include "backend/eventbus/program.h"
