// commands: a vault file renamed on disk, its row following.
#pragma once

#include "db/database.h"
#include "util/result.h"

#include <string>

namespace commands {

// Renames the file of row `id` to `requested`, cleaned (last path component, no characters other systems
// refuse, white space folded): a Markdown file keeps ".md" and gets its "# title" line rewritten, another file
// keeps its extension. Another file is never replaced (a free name is chosen); when the row cannot follow, the
// file goes back to its old name and text.
util::Result<db::VaultFile> rename_file(db::Database& db, const std::string& id, const std::string& requested);

// Replaces or adds the "# title" first line of a Markdown text.
std::string rewrite_markdown_title(const std::string& text, const std::string& title);

}  // namespace commands
