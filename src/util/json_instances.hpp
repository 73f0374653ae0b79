#pragma once
// The JSON library's value types, parser and serializer are compiled once, in json_instances.cpp,
// instead of in every file that uses them (they were most of the build's time). Every file of the
// program and its tests sees these declarations first (CMakeLists.txt); a file that did not would
// only compile its own copies again.
#include <nlohmann/json.hpp>
#include <string>

// The library's iterators cannot be instantiated whole (their const and mutable forms convert one
// way only), and templated members are instantiated where they are used, as before.
#define RIRUZA_JSON_INSTANCES(EXTERN)                                                                       \
  EXTERN template class nlohmann::basic_json<>;                                                             \
  EXTERN template class nlohmann::basic_json<nlohmann::ordered_map>;                                        \
  EXTERN template class nlohmann::detail::serializer<nlohmann::json>;                                       \
  EXTERN template class nlohmann::detail::serializer<nlohmann::ordered_json>;                               \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                              \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                     \
  EXTERN template class nlohmann::detail::lexer<nlohmann::json,                                             \
                                                nlohmann::detail::iterator_input_adapter<const char*>>;     \
  EXTERN template class nlohmann::detail::parser<nlohmann::json,                                            \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;    \
  EXTERN template class nlohmann::detail::lexer<                                                            \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;               \
  EXTERN template class nlohmann::detail::parser<                                                           \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

RIRUZA_JSON_INSTANCES(extern)
