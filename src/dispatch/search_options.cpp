/*
 * Translates between the wire records of fs.search and those of the search itself, by plain field
 * copies in both directions.
 */
#include "dispatch/search_options.hpp"

#include <utility>

namespace riruza {

NorlFindResourceParams find_params_from(const NorlResourceSearchOptions& options) {
  NorlFindResourceParams params;
  params.path = options.path;
  params.resource_pattern = options.resource_pattern;
  params.content_pattern = options.content_pattern;
  params.regex_pattern = options.regex_pattern;
  params.case_sensitive = options.case_sensitive;
  // With only size_min given, the filters hold that bound and three absent ones; with no bound
  // given, params.filters is left untouched.
  if (options.size_min || options.size_max || options.date_after || options.date_before) {
    params.filters = NorlFindResourceFilters{options.size_min, options.size_max, options.date_after, options.date_before};
  }
  // Set on every call, unlike the filters. The values go in by position, so their order must
  // follow the fields of NorlFindResourceOptions.
  params.options = NorlFindResourceOptions{options.result_level, options.context_lines, options.max_matches_per_file,
                                           options.page_size, options.page_token};
  return params;
}

NorlResourceSearchResult search_result_from(NorlFindResourceResult found) {
  NorlResourceSearchResult result;
  result.matches = std::move(found.matches);
  result.total_matches = found.total_matches;
  result.error_message = std::move(found.error_message);
  return result;
}

}  // namespace riruza
