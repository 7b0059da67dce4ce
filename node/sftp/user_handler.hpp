// The SFTP server of one logged-in user: answers the requests of the
// dispatcher with the grid's directories and files, seen from the account's
// root directory; any cap is also reachable as "/uri/<cap>".
//
// Files open for writing exist only as local copies until they close. The
// handler keeps them in two registries (this user's, by path, and the one of
// every user of the node program, by directory entry) so that stats,
// renames, removals and new opens of the same file take them into account.
//
// Caller: the dispatcher, one handler per SSH connection. Loop-thread only
// (the global registry, too, belongs to the loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/node_interfaces.hpp"
#include "node/sftp/codec.hpp"
#include "node/sftp/file_handles.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva::sftp {

// The names of a path from the client: leading and trailing "/" removed,
// ".." and "." folded, every other segment (also an empty one) kept.
// SFTPError SSH_FX_NO_SUCH_FILE for a segment that is not UTF-8.
std::vector<std::string> _path_from_string(BytesView path);
// "/" and the names joined with "/".
Bytes _path_to_userpath(const std::vector<std::string>& names);

// The answer to an extended request: a status (SSH_FX_OK and its text) or
// the data of an extended reply.
struct ExtendedAnswer {
  std::optional<std::string> ok_message;
  Bytes data;
};

class SFTPUserHandler : public std::enable_shared_from_this<SFTPUserHandler> {
 public:
  using NodeFromCap = std::function<NodePtr(const Bytes& cap)>;

  // `tempdir`: where the local copies of open files live; `make_key_pass`:
  // for the handles of new files (see KeyPassMaker).
  SFTPUserHandler(NodeFromCap make_node, NodePtr root, Bytes username,
                  std::optional<Bytes> convergence, std::string tempdir,
                  KeyPassMaker make_key_pass = {});

  // The extensions announced in the VERSION reply: (wire name, version).
  std::vector<std::pair<std::string, std::string>> gotVersion() const;

  Deferred<std::shared_ptr<ISFTPFile>> openFile(Bytes pathstring, std::uint32_t flags, Attrs attrs);
  Deferred<void> renameFile(Bytes from_pathstring, Bytes to_pathstring, bool overwrite);
  Deferred<void> makeDirectory(Bytes pathstring, Attrs attrs);
  Deferred<void> removeFile(Bytes pathstring);
  Deferred<void> removeDirectory(Bytes pathstring);
  Deferred<std::vector<NameEntry>> openDirectory(Bytes pathstring);
  Deferred<Attrs> getAttrs(Bytes pathstring, bool followLinks);
  Deferred<void> setAttrs(Bytes pathstring, Attrs attrs);
  Deferred<Bytes> readLink(Bytes pathstring);
  Deferred<void> makeLink(Bytes linkPathstring, Bytes targetPathstring);
  Deferred<ExtendedAnswer> extendedRequest(std::string extensionName, Bytes extensionData);
  Bytes realPath(BytesView pathstring);
  // Every handle this user still has open for writing commits nothing.
  void logout();

  const Bytes& username() const { return username_; }

 private:
  using Files = std::vector<std::shared_ptr<GeneralSFTPFile>>;
  struct Root {
    NodePtr node;
    std::vector<std::string> rest;  // the names below it
  };
  struct ParentAndChild {
    NodePtr parent;  // the root itself when there is no child name
    std::optional<std::string> childname;
    // The nodes from the root down to the parent, for a move's cycle check;
    // none when the root is no directory node of ours.
    std::optional<std::vector<NodePtr>> way;
  };

  Root get_root(const std::vector<std::string>& path) const;
  static Deferred<ParentAndChild> get_parent_or_node(NodePtr root, std::vector<std::string> rest);

  Deferred<std::shared_ptr<ISFTPFile>> make_file(std::shared_ptr<GeneralSFTPFile> existing,
                                                 Bytes userpath, std::uint32_t flags,
                                                 std::shared_ptr<IDirectoryNode> parent,
                                                 std::optional<std::string> childname,
                                                 NodePtr filenode,
                                                 std::optional<ValueMap> metadata);
  Deferred<void> remove(Bytes pathstring, bool must_be_directory, bool must_be_file);
  Deferred<void> rename(Bytes from_pathstring, Bytes to_pathstring, bool overwrite);

  // Registries.
  Files found(const Bytes& userpath, const std::optional<Bytes>& direntry) const;
  Files take(const Bytes& userpath, const std::optional<Bytes>& direntry);
  void register_by_path(const std::shared_ptr<GeneralSFTPFile>& file);
  static void register_by_direntry(const std::shared_ptr<GeneralSFTPFile>& file);
  Deferred<bool> abandon_any(Bytes userpath, std::optional<Bytes> direntry);
  Deferred<bool> rename_any(Bytes from_userpath, std::shared_ptr<IDirectoryNode> from_parent,
                            std::string from_childname, Bytes to_userpath,
                            std::shared_ptr<IDirectoryNode> to_parent, std::string to_childname,
                            bool overwrite);
  Deferred<bool> update_attrs_any(Bytes userpath, std::optional<Bytes> direntry, Attrs attrs);
  Deferred<void> sync_any(Bytes userpath, std::optional<Bytes> direntry,
                          std::shared_ptr<GeneralSFTPFile> except);
  void remove_from_path_registry(const Bytes& userpath,
                                 const std::shared_ptr<GeneralSFTPFile>& file);
  GeneralSFTPFile::CloseNotify close_notifier();

  NodeFromCap make_node_;
  NodePtr root_;
  Bytes username_;
  std::optional<Bytes> convergence_;
  std::string tempdir_;
  KeyPassMaker make_key_pass_;
  std::map<Bytes, Files> heisenfiles_;  // user path -> this user's open writing handles
};

}  // namespace merva::sftp
