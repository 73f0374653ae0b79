#include "access/allowlist.hpp"

namespace riruza {

std::string DatasourceEntry::display_name(const std::string& fallback) const {
  if (ds_name) return *ds_name;
  if (ds_id) return *ds_id;
  return fallback;
}

}  // namespace riruza
