// Writing the server's own files so that a crash (kill -9, power loss) at any moment leaves
// either the old or the new content under the name, never a truncated file: the content
// goes to a temporary file beside it, is synced, and is renamed over the old one.
#pragma once

#include <filesystem>
#include <string_view>

namespace telvo::server {

// Replaces path with content. Throws EConfigError naming the file when it cannot be
// written; the old content is then left as it was.
void ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content);

// Appends text with one write() on a file opened for appending, so that the appends of
// several processes never interleave. A kill can still cut a text longer than a page. False
// when the file cannot be opened or written.
bool AppendToFile(const std::filesystem::path& path, std::string_view text);

// Makes the renames inside a folder durable.
void SyncFolder(const std::filesystem::path& dir);

}  // namespace telvo::server
