/*
 * Binds the five source adapters to their same-named table entries, building a separate table on
 * each call.
 */
#include "adapters.h"

namespace collector {

AdapterTable realAdapters() {
  AdapterTable table;
  table.cqssc_portal = cqssc_portal;
  table.cqssc_official = cqssc_official;
  table.tjssc_stats = tjssc_stats;
  table.xzssc_official = xzssc_official;
  table.pk10_official = pk10_official;
  return table;
}

}  // namespace collector
