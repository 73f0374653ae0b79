#pragma once
// One renderer per section of the window, each a function of the state it shows.
#include <string_view>
#include <vector>

#include "ui/dom.hpp"
#include "ui/page_state.hpp"

namespace riruza::ui {

Node connection_section(const PageState& page);
Node hub_section(const PageState::Hub& hub);
Node pairing_section(const PageState::Pairing& pairing);
Node data_sources_section(const PageState::DataSources& data_sources);
Node policy_section(const PageState::Policy& policy);
// Data sources are named by their display name where the entry's source is still listed.
Node activity_section(const PageState::Activity& activity, const std::vector<DatasourceStatusRow>& data_sources);
Node logs_section(const PageState::Logs& logs);

// Scroll the lists of the logs and activity sections to their newest line.
inline constexpr std::string_view kLogsScrollScript =
    "const el = document.getElementById('norl-logs-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";
inline constexpr std::string_view kActivityScrollScript =
    "const el = document.getElementById('norl-activity-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";

}  // namespace riruza::ui
