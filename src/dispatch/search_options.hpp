#pragma once
// fs.search's options as the parameters of the search, and the search's result as fs.search's reply.
#include "wire/records.hpp"

namespace riruza {

// The options go to the search one to one, absent ones staying absent; the four bounds become its
// filters when at least one is given.
NorlFindResourceParams find_params_from(const NorlResourceSearchOptions& options);

// The matches, their total and the error message; the rest of the search's result is not sent.
NorlResourceSearchResult search_result_from(NorlFindResourceResult found);

}  // namespace riruza
