// The alias commands: add-alias records a directory cap the user has,
// create-alias makes a new directory through the gateway and records it,
// list-aliases prints them. The aliases file is only ever appended to, and
// every change replaces it whole through a private (0600), fsynced
// temporary sibling, so a crash leaves the old file or the new one.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "node/cli/filestore_options.hpp"

namespace merva::cli {

int add_alias(AddAliasOptions& options);
int create_alias(CreateAliasOptions& options);
int list_aliases(ListAliasesOptions& options);

// Appends "<alias>: <cap>\n" (after a line end when the text lacks one).
void add_line_to_aliasfile(const std::string& aliasfile, std::string_view alias,
                           std::string_view cap);

// Prints `template_text` with each "{name}" replaced by its value shown by
// quote_output (with quote marks), then a line end.
void show_output(std::ostream& stream, std::string_view template_text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

}  // namespace merva::cli
