// Everything the metrics module offers, in one include.
#pragma once

#include "metrics/client_metrics.h"
#include "metrics/log_once.h"
#include "metrics/logger.h"
#include "metrics/registry.h"
#include "metrics/sinks.h"
#include "metrics/tag_library.h"
#include "metrics/tags.h"
