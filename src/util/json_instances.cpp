/*
 * Expands the instance list without extern, turning its declarations into definitions.
 */
#include "util/json_instances.hpp"

RIRUZA_JSON_INSTANCES()
