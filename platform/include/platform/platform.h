#pragma once

// Everything of the platform core in one include.
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/url.h"
