// The share and cap dumps (see share_dump.hpp).
#include "node/cli/share_dump.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>

#include "node/cli/local_share.hpp"
#include "node/core/uri.hpp"
#include "node/core/uri_extension.hpp"
#include "node/storage/common.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/idlib.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// Pads on the left with spaces. The width is compared before subtracting because the sizes are
// unsigned; a text already as wide as `width` or wider comes back whole, never cut.
std::string rjust(std::string_view text, std::size_t width) {
  std::string out(width > text.size() ? width - text.size() : 0, ' ');
  return out.append(text);
}

// "%20s: %s".
void field(std::ostream& out, std::string_view name, std::string_view value) {
  out << rjust(name, 20) << ": " << value << "\n";
}

// The buffer holds the longest case with room to spare: "0x", sixteen digits for a 64-bit value
// and the terminating zero make 19 characters.
std::string hex_number(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// A value of the URI extension block as people read it: text as it stands
// when it is printable, quoted otherwise (the block comes from a share).
std::string ueb_value_text(const UEBValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return std::to_string(*n);
  const Bytes& bytes = std::get<Bytes>(value);
  // An empty byte string also passes this test, so it is shown as empty text and not as a quoted
  // value. One byte outside 0x20 to 0x7e is enough to have the whole value quoted, which keeps
  // control characters in a share off the terminal.
  bool printable =
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
  return printable ? to_text(bytes) : util::quote_output(BytesView(bytes));
}

// The storage index that a share's parent directory names, when it can.
std::optional<Bytes> storage_index_from_path(const std::string& filename) {
  fs::path path(filename);
  if (!path.has_parent_path()) return std::nullopt;
  std::string parent = path.parent_path().filename().string();
  // A file given by bare name, or one copied out of its storage directory, yields no index. The
  // dump then goes on and just leaves out the verify-cap line.
  if (parent.empty() || !util::could_be_base32_encoded(as_bytes_view(parent))) return std::nullopt;
  Bytes si = util::a2b(as_bytes_view(parent));
  // An ordinary directory name can happen to be base32 text, so the decoded length decides as
  // well: only exactly STORAGE_INDEX_SIZE bytes count as an index.
  if (si.size() != storage::format::STORAGE_INDEX_SIZE) return std::nullopt;
  return si;
}

// Both failures, a missing key and a value that is bytes, throw std::invalid_argument. The
// verify-cap step of dump_immutable_chk_share catches that type, so the type must stay the same in
// both places.
std::uint64_t ueb_number(const UEBData& ueb, const std::string& key) {
  auto it = ueb.find(key);
  if (it == ueb.end()) throw std::invalid_argument("URI extension block has no " + key);
  const auto* n = std::get_if<std::uint64_t>(&it->second);
  if (!n) throw std::invalid_argument("URI extension block " + key + " is not a number");
  return *n;
}

// Prints the contents of an immutable share in stages: the extension block's known fields, its
// remaining fields, a verify cap when one can be built, section sizes, and on request the offsets.
// The header and the extension block are parsed first; if either fails to parse, the exception
// ends the dump.
void dump_immutable_chk_share(const storage::ShareFile& share, const DumpOptions& options,
                              std::ostream& out) {
  // The offsets in the share's own header count from the start of the share data. This constant is
  // where that data starts in the file, and is added to turn them into file positions.
  const std::uint64_t share_data_offset = storage::format::IMMUTABLE_DATA_OFFSET;
  LocalReadBucketProxy proxy(share);
  Bytes header = share.read_share_data(0, 68);
  immutable::ShareOffsets offsets = proxy._parse_offsets(header);
  field(out, "version", std::to_string(proxy.version()));

  // No event loop reaches this function, so the result has to be there as soon as the local proxy
  // returns; nothing here could wait for it.
  Bytes ueb_data = ready_value(proxy.get_uri_extension());
  UEBData ueb = unpack_extension_readable(ueb_data);

  // Fixes the order of the printed fields and the blank lines between groups. A key listed here
  // but absent from the block is skipped silently; a key in the block but not listed here turns up
  // under LEFTOVER, so a new field is never lost from the dump.
  const std::vector<std::vector<std::string>> groups = {
      {"size", "num_segments", "segment_size", "needed_shares", "total_shares"},
      {"codec_name", "codec_params", "tail_codec_params"},
      {"plaintext_hash", "plaintext_root_hash", "crypttext_hash", "crypttext_root_hash",
       "share_root_hash", "UEB_hash"}};
  std::set<std::string> shown;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out << "\n";
    for (const auto& key : groups[g]) {
      shown.insert(key);
      auto it = ueb.find(key);
      if (it == ueb.end()) continue;
      // The name differs from the block's key only for "size", which is printed as "file_size" to
      // set it apart from the section sizes further down.
      field(out, key == "size" ? "file_size" : key, ueb_value_text(it->second));
    }
  }
  bool leftover_header = false;
  for (const auto& [key, value] : ueb) {
    if (shown.contains(key)) continue;
    // The heading waits for the first unlisted key, so a block with none prints no empty LEFTOVER
    // section.
    if (!leftover_header) out << "\nLEFTOVER:\n";
    leftover_header = true;
    field(out, key, ueb_value_text(value));
  }

  // The storage index is taken from the path alone, and the other parts of the cap from the
  // extension block. Moving a share under another index's directory therefore changes the cap that
  // is printed.
  if (auto si = storage_index_from_path(options.filename())) {
    try {
      auto hash = ueb.find("UEB_hash");
      // The readable form of the block carries this hash as base32 text, while the cap takes the
      // raw bytes.
      Bytes ueb_hash = util::a2b(std::get<Bytes>(hash->second));
      CHKFileVerifierURI cap(
          *si, ueb_hash, static_cast<std::uint32_t>(ueb_number(ueb, "needed_shares")),
          static_cast<std::uint32_t>(ueb_number(ueb, "total_shares")), ueb_number(ueb, "size"));
      field(out, "verify-cap", util::quote_output(BytesView(cap.to_string()), false));
    } catch (const std::invalid_argument&) {
      // Fields that make no cap: the share is damaged, and says so above.
    }
  }

  // Subtracts unsigned and then reads the result as signed, so offsets that are out of order show
  // as a negative size instead of a huge one. For example, offsets 100 and 120 give -20.
  auto diff = [](std::uint64_t a, std::uint64_t b) {
    return std::to_string(static_cast<std::int64_t>(a - b));
  };
  out << "\n Size of data within the share:\n";
  // Sizes come from the distance between neighbouring sections: block data ends where the
  // plaintext hash tree begins, and everything from there up to the extension block counts as
  // validation. With offsets data 36, plaintext_hash_tree 1036 and uri_extension 1300, data is
  // 1000 and validation 264.
  field(out, "data", diff(offsets.plaintext_hash_tree, offsets.data));
  field(out, "uri-extension", std::to_string(ueb_data.size()));
  field(out, "validation", diff(offsets.uri_extension, offsets.plaintext_hash_tree));

  if (options.flag("offsets")) {
    out << "\n Section Offsets:\n";
    field(out, "share data", std::to_string(share_data_offset));
    const std::pair<const char*, std::uint64_t> sections[] = {
        {"block data", offsets.data},
        {"plaintext_hash_tree", offsets.plaintext_hash_tree},
        {"crypttext_hash_tree", offsets.crypttext_hash_tree},
        {"block_hashes", offsets.block_hashes},
        {"share_hashes", offsets.share_hashes},
        {"uri_extension", offsets.uri_extension}};
    for (const auto& [name, offset] : sections) {
      // The file position, printed in decimal and hex so it can be matched against a hex viewer.
      // If the share data began at 12, a section at 36 would print as 48 (0x30).
      std::uint64_t at = share_data_offset + offset;
      out << "  " << rjust(name, 20) << ": " << at << "   (" << hex_number(at) << ")\n";
    }
    // Leases follow directly after the share data, so its length gives their position.
    field(out, "leases", std::to_string(share_data_offset + share.get_length()));
  }
}

// The leases are printed in either mode. With --leases-only the contents are not even parsed, so
// the leases of a share with damaged contents can still be listed.
void dump_immutable_share(const DumpOptions& options, std::ostream& out) {
  storage::ShareFile share(options.filename());
  if (!options.flag("leases-only")) dump_immutable_chk_share(share, options, out);
  out << "\n";
  auto leases = share.get_leases();
  // Read once, so that every lease's remaining time is measured from the same moment.
  const double now = wall_clock_now();
  for (std::size_t i = 0; i < leases.size(); ++i) {
    out << " Lease #" << i << ": owner=" << leases[i]->owner_num() << ", expire in "
        << expiry_text(leases[i]->get_expiration_time(), now) << "\n";
  }
  if (leases.empty()) out << " No leases.\n";
  out << "\n";
}

// "%s%20s: %s   (0x%x)" (SDMF) or "%s%.20s: %s   (0x%x)" (MDMF).
void offset_line(std::ostream& out, std::string_view name, std::uint64_t value, unsigned shift,
                 bool padded) {
  // The two styles treat width differently: padding right-aligns to 20 columns and never cuts,
  // while the other style cuts at 20 characters and never pads. "seqnum" with shift 2 gets 16
  // spaces before it when padded, and 2 when not.
  std::string label = padded ? rjust(name, 20) : std::string(name.substr(0, 20));
  out << std::string(shift, ' ') << label << ": " << value << "   (" << hex_number(value) << ")\n";
}

// Called by dump_mutable_share after the slot's own fields and leases are out. The share is read
// and its header unpacked before the first line is written, so a share that fails to parse prints
// no part of this section.
void dump_sdmf_share(const storage::MutableShareFile& slot, const DumpOptions& options,
                     std::ostream& out) {
  Bytes raw;
  // This call also fills `raw`, which unpack_header needs next; the order of the two lines
  // matters. The share supplies the field values, the header the table of section offsets.
  mutable_::SDMFShare share = read_sdmf_share(slot, &raw);
  mutable_::SDMFHeader header = mutable_::unpack_header(raw);
  out << " SDMF contents:\n";
  out << "  seqnum: " << share.seqnum << "\n";
  out << "  root_hash: " << util::b2a_text(share.root_hash) << "\n";
  out << "  IV: " << util::b2a_text(share.IV) << "\n";
  out << "  required_shares: " << share.k << "\n";
  out << "  total_shares: " << share.N << "\n";
  out << "  segsize: " << share.segsize << "\n";
  out << "  datalen: " << share.datalen << "\n";
  out << "  enc_privkey: " << share.enc_privkey.size() << " bytes\n";
  out << "  pubkey: " << share.pubkey.size() << " bytes\n";
  out << "  signature: " << share.signature.size() << " bytes\n";
  // Sorted as texts, so 10 comes before 2.
  std::vector<std::string> ids;
  for (const auto& [index, hash] : share.share_hash_chain) ids.push_back(std::to_string(index));
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  out << "  share_hash_chain: " << joined << "\n";
  out << "  block_hash_tree: " << share.block_hash_tree.size() << " nodes\n";

  if (auto si = storage_index_from_path(options.filename())) {
    // A verify cap needs only the storage index and the hash of the public key stored in the
    // share, so it can be rebuilt here without any secret.
    SSKVerifierURI cap(*si, util::ssk_pubkey_fingerprint_hash(share.pubkey));
    out << "  verify-cap: " << util::quote_output(BytesView(cap.to_string()), false) << "\n";
  }

  if (options.flag("offsets")) {
    const std::uint64_t data = storage::MutableShareFile::DATA_OFFSET;
    out << "\n Section Offsets:\n";
    offset_line(out, "first lease", storage::MutableShareFile::HEADER_SIZE, 0, true);
    offset_line(out, "share data", data, 0, true);
    // One byte comes before the sequence number, which itself takes eight, hence 1 and then 1 + 8
    // = 9 for the root hash. These two are at fixed places; the sections below are found through
    // the offsets table.
    offset_line(out, "seqnum", data + 1, 2, true);
    offset_line(out, "root_hash", data + 9, 2, true);
    // Pairs of the key in the offsets table and the label to print. The label differs where the
    // key would mislead: "share_data" is the encrypted blocks within the share, not the "share
    // data" line above.
    const std::pair<const char*, const char*> names[] = {{"signature", "signature"},
                                                         {"share_hash_chain", "share_hash_chain"},
                                                         {"block_hash_tree", "block_hash_tree"},
                                                         {"share_data", "block data"},
                                                         {"enc_privkey", "enc_privkey"},
                                                         {"EOF", "end of share data"}};
    for (const auto& [key, name] : names) {
      // A key missing from the table makes at() throw, so a wrong name in the list above ends the
      // dump instead of printing a made-up position.
      offset_line(out, name, data + header.offsets.at(key), 2, true);
    }
    offset_line(out, "extra leases", slot.read_extra_lease_offset() + 4, 0, true);
  }
  out << "\n";
}

// Counterpart of dump_sdmf_share, but it opens the slot's file again through a reader and asks for
// each part in turn. The slot supplies the file name, the data length that bounds the reader, and
// the extra lease offset.
void dump_mdmf_share(const storage::MutableShareFile& slot, const DumpOptions& options,
                     std::ostream& out) {
  auto reader = std::make_shared<LocalSlotReadProxy>(slot.filename(), slot.read_data_length());
  // Every part is fetched before anything is printed, so a failed read leaves no half-written MDMF
  // section. The values must be ready on return, as no event loop runs here.
  mutable_::VersionInfo verinfo = ready_value(reader->get_verinfo());
  Bytes encprivkey = ready_value(reader->get_encprivkey());
  Bytes signature = ready_value(reader->get_signature());
  Bytes pubkey = ready_value(reader->get_verification_key());
  std::vector<Bytes> block_hash_tree = ready_value(reader->get_blockhashes());
  mutable_::ShareHashChain chain = ready_value(reader->get_sharehashes());

  out << " MDMF contents:\n";
  out << "  seqnum: " << verinfo.seqnum << "\n";
  out << "  root_hash: " << util::b2a_text(verinfo.root_hash) << "\n";
  out << "  required_shares: " << verinfo.k << "\n";
  out << "  total_shares: " << verinfo.N << "\n";
  out << "  segsize: " << verinfo.segsize << "\n";
  out << "  datalen: " << verinfo.datalen << "\n";
  out << "  enc_privkey: " << encprivkey.size() << " bytes\n";
  out << "  pubkey: " << pubkey.size() << " bytes\n";
  out << "  signature: " << signature.size() << " bytes\n";
  std::string joined;  // the chain's map is in numeric order
  for (const auto& [index, hash] : chain)
    joined += (joined.empty() ? "" : ",") + std::to_string(index);
  out << "  share_hash_chain: " << joined << "\n";
  out << "  block_hash_tree: " << block_hash_tree.size() << " nodes\n";

  if (auto si = storage_index_from_path(options.filename())) {
    MDMFVerifierURI cap(*si, util::ssk_pubkey_fingerprint_hash(pubkey));
    out << "  verify-cap: " << util::quote_output(BytesView(cap.to_string()), false) << "\n";
  }

  if (options.flag("offsets")) {
    const std::uint64_t data = storage::MutableShareFile::DATA_OFFSET;
    out << "\n Section Offsets:\n";
    offset_line(out, "first lease", storage::MutableShareFile::HEADER_SIZE, 2, false);
    offset_line(out, "share data", data, 2, false);
    offset_line(out, "seqnum", data + 1, 4, false);
    offset_line(out, "root_hash", data + 9, 4, false);
    // Not the SDMF list: the private key comes first here, and the public key has entries of its
    // own for start and end. The keys must match those in the reader's offsets, which at() looks
    // up.
    const std::pair<const char*, const char*> names[] = {{"enc_privkey", "enc_privkey"},
                                                         {"share_hash_chain", "share_hash_chain"},
                                                         {"signature", "signature"},
                                                         {"verification_key", "pubkey"},
                                                         {"verification_key_end", "end of pubkey"},
                                                         {"share_data", "block data"},
                                                         {"block_hash_tree", "block_hash_tree"},
                                                         {"EOF", "end of share data"}};
    for (const auto& [key, name] : names) {
      offset_line(out, name, data + verinfo.offsets.at(key), 4, false);
    }
    offset_line(out, "extra leases", slot.read_extra_lease_offset() + 4, 2, false);
  }
  out << "\n";
}

// Prints what SDMF and MDMF slots share, the container fields and the leases, and then hands the
// open slot to the dump for its type.
void dump_mutable_share(const DumpOptions& options, std::ostream& out) {
  storage::MutableShareFile slot(options.filename());
  auto [write_enabler, nodeid] = slot.read_write_enabler_and_nodeid();
  const std::uint64_t data_length = slot.read_data_length();
  const std::uint64_t extra_lease_offset = slot.read_extra_lease_offset();
  // 0 stands for SDMF and 1 for MDMF. Any other result is named "unknown", and the dump then ends
  // after the leases, since there is no known layout to read the contents by.
  const auto type = slot_share_type(slot);
  const char* share_type = type == 0 ? "SDMF" : type == 1 ? "MDMF" : "unknown";
  out << "\nMutable slot found:\n";
  out << " share_type: " << share_type << "\n";
  out << " write_enabler: " << util::b2a_text(write_enabler) << "\n";
  out << " WE for nodeid: " << util::nodeid_b2a(nodeid) << "\n";
  out << " num_extra_leases: " << slot.read_num_extra_leases() << "\n";
  // The space between the start of the data and the extra leases, which can be larger than the
  // data_length printed below. The signed cast shows an offset that lies before the data as a
  // negative number.
  out << " container_size: "
      << static_cast<std::int64_t>(extra_lease_offset - storage::MutableShareFile::DATA_OFFSET)
      << "\n";
  out << " data_length: " << data_length << "\n";
  auto leases = slot.enumerate_leases();
  const double now = wall_clock_now();
  for (const auto& [slot_number, lease] : leases) {
    // The number comes from enumerate_leases and names the lease's slot; it is not a count kept by
    // this loop.
    out << "\n Lease #" << slot_number << ":\n";
    out << "  ownerid: " << lease->owner_num() << "\n";
    out << "  expires in " << expiry_text(lease->get_expiration_time(), now) << "\n";
    out << "  renew_secret: " << lease->present_renew_secret() << "\n";
    out << "  cancel_secret: " << lease->present_cancel_secret() << "\n";
    out << "  secrets are for nodeid: "
        << (lease->nodeid() ? util::nodeid_b2a(*lease->nodeid()) : std::string()) << "\n";
  }
  if (leases.empty()) out << "No leases.\n";
  out << "\n";
  if (type == 0) {
    dump_sdmf_share(slot, options, out);
  } else if (type == 1) {
    dump_mdmf_share(slot, options, out);
  }
}

// --- dump-cap ------------------------------------------------------------------

struct CapSecrets {
  // Each secret is optional and absent unless the options supply it; an absent one only removes
  // the lines that depend on it.
  std::optional<Bytes> nodeid;
  std::optional<Bytes> client_secret;
};

// Derives the secrets as a chain, each step fed by the one before: client secret, then the
// client's renewal or cancel secret, then the file's (with the storage index), then the lease's
// (with the node id). Without a client secret nothing is printed; without a node id the chain
// stops at the file.
void dump_secrets(std::ostream& out, const Bytes& storage_index, const CapSecrets& secrets) {
  if (!secrets.client_secret) return;
  struct Kind {
    const char* name;
    Bytes (*client)(BytesView);
    Bytes (*file)(BytesView, BytesView);
    Bytes (*bucket)(BytesView, BytesView);
  };
  // Renewal and cancel take the same steps with different hashes, so each row must keep its three
  // functions from one family; a mixed row would still compile and print wrong secrets.
  const Kind kinds[] = {{"renewal", &util::my_renewal_secret_hash, &util::file_renewal_secret_hash,
                         &util::bucket_renewal_secret_hash},
                        {"cancel", &util::my_cancel_secret_hash, &util::file_cancel_secret_hash,
                         &util::bucket_cancel_secret_hash}};
  for (const auto& kind : kinds) {
    Bytes client = kind.client(*secrets.client_secret);
    out << " client " << kind.name << " secret: " << util::b2a_text(client) << "\n";
    Bytes file = kind.file(client, storage_index);
    out << " file " << kind.name << " secret: " << util::b2a_text(file) << "\n";
    if (secrets.nodeid) {
      out << " lease " << kind.name
          << " secret: " << util::b2a_text(kind.bucket(file, *secrets.nodeid)) << "\n";
    }
  }
}

// Null when the cap is of another type, and also when `cap` itself is null, so the chain in
// dump_uri_instance needs no null check of its own.
template <class Cap>
std::shared_ptr<const Cap> as(const std::shared_ptr<const ParsedURI>& cap) {
  return std::dynamic_pointer_cast<const Cap>(cap);
}

// A template because the SDMF and MDMF cap classes are separate types with the same accessors; the
// two dumps differ only in the header that the caller prints.
template <class WriteCap>
void dump_mutable_writecap(std::ostream& out, const WriteCap& u, const CapSecrets& secrets) {
  out << " writekey: " << util::b2a_text(u.writekey()) << "\n";
  out << " readkey: " << util::b2a_text(u.readkey()) << "\n";
  out << " storage index: " << to_text(storage::si_b2a(u.storage_index())) << "\n";
  out << " fingerprint: " << util::b2a_text(u.fingerprint()) << "\n";
  out << "\n";
  // The write enabler mixes the write key with a node id, so it differs from server to server and
  // cannot be shown until --nodeid names one.
  if (secrets.nodeid) {
    out << " write_enabler: "
        << util::b2a_text(util::ssk_write_enabler_hash(u.writekey(), *secrets.nodeid)) << "\n\n";
  }
  dump_secrets(out, u.storage_index(), secrets);
}

// A read cap holds no write key, so neither it nor a write enabler can be printed; the lease
// secrets are left out too, which is why this takes no secrets.
template <class ReadCap>
void dump_mutable_readcap(std::ostream& out, const ReadCap& u) {
  out << " readkey: " << util::b2a_text(u.readkey()) << "\n";
  out << " storage index: " << to_text(storage::si_b2a(u.storage_index())) << "\n";
  out << " fingerprint: " << util::b2a_text(u.fingerprint()) << "\n";
}

template <class VerifyCap>
void dump_mutable_verifycap(std::ostream& out, const VerifyCap& u) {
  out << " storage index: " << to_text(storage::si_b2a(u.storage_index())) << "\n";
  out << " fingerprint: " << util::b2a_text(u.fingerprint()) << "\n";
}

// Tries the cap types one after another and prints the fields of the first that fits. A directory
// cap prints its own header and then calls this again on the file cap inside it, with the header
// off, so the fields appear under the directory's title. A null cap, or one of a type not listed,
// ends at "unknown cap type".
void dump_uri_instance(std::ostream& out, const std::shared_ptr<const ParsedURI>& cap,
                       const CapSecrets& secrets, bool show_header = true) {
  auto header = [&](const char* text) {
    if (show_header) out << text << "\n";
  };
  if (auto u = as<CHKFileURI>(cap)) {
    header("CHK File:");
    out << " key: " << util::b2a_text(u->key()) << "\n";
    out << " UEB hash: " << util::b2a_text(u->uri_extension_hash()) << "\n";
    out << " size: " << u->size() << "\n";
    out << " k/N: " << u->needed_shares() << "/" << u->total_shares() << "\n";
    out << " storage index: " << to_text(storage::si_b2a(u->storage_index())) << "\n";
    // Lease secrets are printed for this cap and for the mutable write caps; verifier and
    // read-only caps print none even when a client secret was given.
    dump_secrets(out, u->storage_index(), secrets);
  } else if (auto u = as<CHKFileVerifierURI>(cap)) {
    header("CHK Verifier URI:");
    out << " UEB hash: " << util::b2a_text(u->uri_extension_hash()) << "\n";
    out << " size: " << u->size() << "\n";
    out << " k/N: " << u->needed_shares() << "/" << u->total_shares() << "\n";
    out << " storage index: " << to_text(storage::si_b2a(u->storage_index())) << "\n";
  } else if (auto u = as<LiteralFileURI>(cap)) {
    header("Literal File URI:");
    out << " data: " << util::quote_output(BytesView(u->data())) << "\n";
  } else if (auto u = as<WriteableSSKFileURI>(cap)) {
    header("SDMF Writeable URI:");
    dump_mutable_writecap(out, *u, secrets);
  } else if (auto u = as<ReadonlySSKFileURI>(cap)) {
    header("SDMF Read-only URI:");
    dump_mutable_readcap(out, *u);
  } else if (auto u = as<SSKVerifierURI>(cap)) {
    header("SDMF Verifier URI:");
    dump_mutable_verifycap(out, *u);
  } else if (auto u = as<WriteableMDMFFileURI>(cap)) {
    header("MDMF Writeable URI:");
    dump_mutable_writecap(out, *u, secrets);
  } else if (auto u = as<ReadonlyMDMFFileURI>(cap)) {
    header("MDMF Read-only URI:");
    dump_mutable_readcap(out, *u);
  } else if (auto u = as<MDMFVerifierURI>(cap)) {
    header("MDMF Verifier URI:");
    dump_mutable_verifycap(out, *u);
  } else if (auto u = as<ImmutableDirectoryURI>(cap)) {
    header("CHK Directory URI:");
    // The secrets are handed on, so a directory cap yields the same derived lines as the file cap
    // it wraps.
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<ImmutableDirectoryURIVerifier>(cap)) {
    header("CHK Directory Verifier URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<DirectoryURI>(cap)) {
    header("Directory Writeable URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<MDMFDirectoryURI>(cap)) {
    header("Directory Writeable URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<ReadonlyDirectoryURI>(cap)) {
    header("Directory Read-only URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<ReadonlyMDMFDirectoryURI>(cap)) {
    header("Directory Read-only URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<DirectoryURIVerifier>(cap)) {
    header("Directory Verifier URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else if (auto u = as<MDMFDirectoryURIVerifier>(cap)) {
    header("Directory Verifier URI:");
    dump_uri_instance(out, u->get_filenode_cap(), secrets, false);
  } else {
    out << "unknown cap type\n";
  }
}

// Returns -1 for anything that is not a hex digit; percent_decode relies on that to tell an escape
// from a plain percent sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, otherwise the percent sign is kept as it stands:
    // "100%" and "%4" come out unchanged. In "URI%3ACHK" the digits 3 and A give 3 * 16 + 10 = 58,
    // a colon, so the result is "URI:CHK".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The cap of a gateway URL ("http://host/uri/<cap>").
std::string cap_from_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  // A URL with no slash after the host gets an empty path, which the check below then rejects.
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with("/uri/")) {
    throw std::invalid_argument("the URL's path must begin with /uri/: " + util::quote_output(url));
  }
  return percent_decode(path.substr(5));
}

// Collects the secrets from the options before any cap is printed. A --client-secret takes
// precedence, and --client-dir is then not looked at.
CapSecrets cap_secrets(const DumpCapOptions& options) {
  CapSecrets secrets;
  if (auto nodeid = options.get("nodeid")) {
    std::string lower;
    for (char c : *nodeid) {
      // Node ids are accepted in upper case and with "=" padding, both of which are removed before
      // the base32 check. The cast to unsigned char is needed because std::tolower is undefined
      // for negative values.
      if (c != '=') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!util::could_be_base32_encoded(as_bytes_view(lower))) {
      throw std::invalid_argument("--nodeid is not base32: " + util::quote_output(*nodeid));
    }
    secrets.nodeid = util::a2b(as_bytes_view(lower));
  }
  if (auto secret = options.get("client-secret")) {
    secrets.client_secret = util::a2b(as_bytes_view(*secret));
  } else if (auto dir = options.get("client-dir")) {
    try {
      std::string text = to_text(util::read((fs::path(*dir) / "private" / "secret").string()));
      // A view into `text`, so it must not outlive it. Trimming matters because a secret file
      // often ends in a newline, which is not a base32 character.
      std::string_view stripped = text;
      while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.back()))) {
        stripped.remove_suffix(1);
      }
      while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.front()))) {
        stripped.remove_prefix(1);
      }
      // Contents that are not base32 are passed over and the secret stays absent, whereas a
      // malformed --nodeid is an error.
      if (util::could_be_base32_encoded(as_bytes_view(stripped))) {
        secrets.client_secret = util::a2b(as_bytes_view(stripped));
      }
    } catch (const std::system_error&) {
      // No readable secret there: the secrets are not shown.
    }
  }
  return secrets;
}

}  // namespace

// Returns 0 whenever the dump completes. Failures leave as exceptions, which run_command_line
// reports and turns into status 1; lines printed before that stay on the output.
int dump_share(DumpOptions& options) {
  std::ostream& out = *options.out;
  out << "share filename: " << util::quote_output(options.filename()) << "\n";
  // The kind decides which container format the file is opened with, so it has to be known first.
  // Anything not recognised as mutable is read as immutable.
  if (share_kind(options.filename()) == ShareKind::kMutable) {
    dump_mutable_share(options, out);
  } else {
    dump_immutable_share(options, out);
  }
  return 0;
}

int dump_cap(DumpCapOptions& options) {
  std::ostream& out = *options.out;
  // Done before the first output, so a malformed --nodeid or gateway URL fails without leaving a
  // partial dump.
  CapSecrets secrets = cap_secrets(options);
  std::string cap = options.cap();
  // The prefix covers both http and https URLs. Other text goes to the parser as it stands, with
  // no percent decoding.
  if (cap.starts_with("http")) cap = cap_from_url(cap);
  auto parsed = from_string(std::string_view(cap));
  out << "\n";
  dump_uri_instance(out, parsed, secrets);
  return 0;
}

}  // namespace merva::cli
