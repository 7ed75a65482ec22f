// The hrefs of a listing page. Each leads to the entry it names, from every
// address of the page, in browsers and in downloaders alike.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

/// Appends the href of the entry `name` of the folder that the page lists
/// under `relative_path`, ready for a double-quoted HTML attribute: the
/// absolute path of the entry, with a trailing "/" for a folder. The path
/// is made from the folder's names as a browser resolves them, "." and ".."
/// segments removed (RFC 3986 section 5.2.4) and empty ones left out. Bytes that
/// a client could drop, rewrite or take for a delimiter are percent-encoded,
/// and so is every byte that is not well-formed UTF-8, so that the request
/// decodes to the name's own bytes. A file at the root whose path would be
/// taken by a fixed route (`debug` tells which are on) gets one byte encoded,
/// which sends the request down the general route instead.
void append_entry_href(std::string& out, std::string_view relative_path, std::string_view name,
                       bool folder, bool debug);

/// The start that the hrefs of all entries of the folder listed under
/// `relative_path` share: what append_entry_href writes before the name.
std::string entry_href_prefix(std::string_view relative_path);

/// append_entry_href for a listing that has made its `prefix` (of
/// entry_href_prefix) once for all entries.
void append_entry_href_after(std::string& out, std::string_view prefix, std::string_view name,
                             bool folder, bool debug);

/// Appends the href of the folder above the one listed under
/// `relative_path`: its absolute path, ending with "/", so that it leads
/// there whether or not the page's own address ends with "/". Empty, "."
/// and ".." names count as a browser counts them; above the root is the root.
void append_parent_href(std::string& out, std::string_view relative_path);

}  // namespace tarnwick
