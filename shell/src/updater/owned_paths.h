#pragma once
// The user's own folders and files beside an application bundle, reached through descriptors
// and never through a link: what the update's recovery reads, moves and removes where other
// users may share the folder.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/unique_fd.h"

namespace pavrin::shell {

// The folder at the absolute `path`, each component opened without following a link; an
// invalid descriptor when one is a link, missing or not a folder.
[[nodiscard]] UniqueFd open_folder_without_links(const std::filesystem::path& path);

// Whether no other user can rename or remove the entries of the folder `st` describes: it
// belongs to this user or the system, and no one else may write to it (a group that acts
// as the system aside), or its sticky bit keeps each entry to its owner.
[[nodiscard]] bool others_cannot_change(const struct stat& st);

// What the regular file `name` in `folder` holds, when this user owns it and it is shorter
// than `limit` bytes: its size is looked at on the opened file before a byte is read. None
// when there is no such entry; otherwise why it is not read.
[[nodiscard]] std::optional<Result<std::string>> read_own_small_file(int folder,
                                                                     const std::string& name,
                                                                     std::size_t limit);

// The names in the open folder `folder` but "." and "..".
[[nodiscard]] std::vector<std::string> entry_names(int folder);

// Removes `name` in `folder` when it is this user's and not a folder.
void remove_own_file(int folder, const std::string& name);

// Whether `name` in `folder` is a folder of this user's holding a bundle whose Info.plist
// names `identifier`.
[[nodiscard]] bool own_bundle(int folder, const std::string& name, std::string_view identifier);

// Removes the folder `name` in `folder` with what it holds, as far as this user owns it:
// every folder entered through a descriptor and made the user's alone before its entries
// are looked at, no link followed, what others own left in place.
void remove_own_tree(int folder, const std::string& name);

}  // namespace pavrin::shell
