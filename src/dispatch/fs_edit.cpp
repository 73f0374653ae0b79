/*
 * Runs one edit request from params to reply: the operations are parsed first, the path is
 * resolved against the grant, the file is read, the edits are applied in memory and the text is
 * written back. The same resolved target serves both the read and the write, so resolving has to
 * come first. A refused path, a failed read or a failed write ends the request with an error,
 * while an operation that fails is reported inside a normal reply.
 */
#include "dispatch/fs_edit.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/written_file_metadata.hpp"
#include "ops/edit_ops.hpp"
#include "ops/fs_ops.hpp"
#include "wire/params.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

// Elements of another edit type are counted but not kept. For searchReplace, other, searchReplace
// this holds two entries and a count of 1, and the apply step sees just those two.
struct EditOperations {
  std::vector<SearchReplaceOperation> supported;
  std::uint64_t unsupported = 0;
};

// An element that is not an object reads as one without members, so as a search for "".
EditOperations read_operations(const Json& params) {
  EditOperations out;
  const Json* operations = params::member(params, "operations");
  // Missing or non-array operations give an empty list rather than an error, so the request still
  // goes on to read and write the file.
  if (operations == nullptr || !operations->is_array()) return out;
  for (const Json& element : *operations) {
    auto edit_type = params::text(element, "editType");
    // An element without a readable editType passes as searchReplace, the same default that
    // build_logged_params uses.
    if (edit_type && *edit_type != "searchReplace") {
      ++out.unsupported;
      continue;
    }
    out.supported.push_back(SearchReplaceOperation{
        params::text_or(element, "searchReplace_search", ""),
        params::text_or(element, "searchReplace_replace", ""),
        params::flag(element, "searchReplace_regexPattern"),
        params::flag(element, "searchReplace_replaceAll"),
        params::flag(element, "searchReplace_caseSensitive"),
    });
  }
  return out;
}

Json operation_result(const SearchReplaceOperationResult& result) {
  return {{"editType", "searchReplace"},       {"message", result.message}, {"operationIndex", result.operation_index},
          {"status", result.status},           {"success", result.success}, {"warnings", result.warnings}};
}

}  // namespace

asio::awaitable<DispatchResult> dispatch_fs_edit(const DispatchContext& ctx, const nlohmann::json& params) {
  std::string path = params::text_or(params, "path", "");
  // Comparing with true makes an absent flag mean no: creation has to be asked for.
  bool create_if_missing = params::flag(params::object_or_null(params, "options"), "createIfMissing") == true;
  EditOperations operations = read_operations(params);

  auto target = fs_ops::resolve_target(ctx.allow_list, ctx.ds_connection_id, path, true);
  if (!target) co_return fail(DispatchError{target.error().to_string(), dispatch_code::kNotAllowed});

  std::string text;
  bool is_new = false;
  auto read = co_await fs_ops::read_text(ctx.pool, *target, path);
  if (read) {
    text = std::move(*read);
  } else if (read.error().is<FsOpError::NotFound>() && create_if_missing) {
    // Creating a file is a write, whatever "edit" allows.
    auto allowed = check_capability(ctx.allow_list, ctx.policy, ctx.ds_connection_id, "write", std::nullopt);
    if (!allowed) co_return fail(std::move(allowed).error());
    // The text stays empty here, so the operations run against "".
    is_new = true;
  } else {
    // A missing file also ends here when createIfMissing is not set.
    co_return fail(edit_read_error(path, read.error()));
  }

  SearchReplaceContentResult edited =
      apply_search_and_replace_to_content(text, operations.supported, SearchReplaceDefaults{}, is_new);

  auto written = co_await fs_ops::write_text(ctx.pool, *target, path, edited.content);
  if (!written) co_return fail(fs_failure("fs.edit", path, "written", FsCodeTable::Changing, written.error()));

  Json results = Json::array();
  Json successful = Json::array();
  Json failed = Json::array();
  Json warned = Json::array();
  for (const auto& result : edited.operation_results) {
    // Copied into the narrower lists before the move into results, which must come last. A
    // successful result with one warning lands in successful, warned and results.
    Json object = operation_result(result);
    (result.success ? successful : failed).push_back(object);
    if (!result.warnings.empty()) warned.push_back(object);
    results.push_back(std::move(object));
  }
  co_return Json{{"success", edited.all_operations_succeeded},
                 {"allOperationsSucceeded", edited.all_operations_succeeded},
                 {"allOperationsFailed", edited.all_operations_failed},
                 {"unsupportedOperations", operations.unsupported},
                 {"operationResults", std::move(results)},
                 {"successfulOperations", std::move(successful)},
                 {"failedOperations", std::move(failed)},
                 {"warningOperations", std::move(warned)},
                 {"skippedOperations", Json::array()},
                 {"isNewResource", is_new},
                 {"bytesWritten", written->bytes_written},
                 {"size", written->bytes_written},
                 {"lastModified", written->last_modified},
                 {"metadata", written_file_metadata(path, written->bytes_written, written->last_modified)}};
}

}  // namespace riruza
