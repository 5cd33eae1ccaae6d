// sign | promote: a draft signed one key at a time, anywhere, then made live.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#include "distribution/manifest.hpp"
#include "draft.hpp"
#include "pkcs11_signer.hpp"
#include "repository.hpp"
#include "root_document.hpp"
#include "serving.hpp"
#include "writer_lock.hpp"

namespace publish {
namespace {

using distribution::Decision;
using distribution::Role;

// ---- sign --------------------------------------------------------------------------

// Signable is one document of a draft with the keys that may sign it.
struct Signable {
  std::string name;  // "root 3" or the stream
  // Points into the caller's Draft, so a signature added through it is in the draft that gets
  // written back. The draft's decisions must not be added to or moved while a Signable is in use.
  DraftDocument* document;
  // The Role pointers lead into the Root objects passed to signables, which must outlive the
  // items.
  std::vector<std::pair<std::string, const Role*>> roles;  // role name, its keys
};

// Pairs each document with the roles whose keys sign it. `newest` is the last root of the chain,
// `signing` the one that judges the decisions; they differ only when the draft holds a rotation.
[[nodiscard]] Result<std::vector<Signable>> signables(Draft& draft, const Root& newest, const Root& signing) {
  std::vector<Signable> out;
  if (draft.root && draft.roots.empty()) {
    out.push_back({"anchor root 1", &*draft.root, {{"root", &signing.roles.at("root")}}});
  } else if (draft.root) {
    // A rotation is signed under two root roles, that of the new root and that of the root it
    // replaces. With newest root 3 the item is "root 4" and its roles are "root" and "root of root
    // 3".
    out.push_back({"root " + std::to_string(signing.version),
                   &*draft.root,
                   {{"root", &signing.roles.at("root")},
                    {"root of root " + std::to_string(newest.version), &newest.roles.at("root")}}});
  }
  for (DraftDecision& entry : draft.decisions) {
    Decision d = TRY(distribution::read_decision_record(entry.document.signed_value));
    Signable item{d.component + "/" + d.platform + "/" + d.channel, &entry.document, {}};
    // The role that signs a stream bears the name of its component, so a component the signing
    // root has no role for cannot be signed at all.
    auto role = signing.roles.find(d.component);
    if (role == signing.roles.end()) return fail(item.name + ": no role " + d.component + " in the root");
    item.roles.emplace_back(d.component, &role->second);
    // A rollback needs the recovery role on top of the component's own, each with its own
    // threshold.
    if (d.rollback_of) item.roles.emplace_back("recovery", &signing.roles.at("recovery"));
    out.push_back(std::move(item));
  }
  return out;
}

// key_text finds the public key of identifier `id` among the roles of a document.
std::optional<std::string> key_text(const Signable& item, const std::string& id) {
  // A key held by several roles is returned from the first one, which is enough because the text
  // is the same key either way. Key texts that do not decode are passed over.
  for (const auto& [name, role] : item.roles) {
    for (const std::string& text : role->keys) {
      auto key = distribution::decode_public_key(text);
      if (key && distribution::key_id(*key) == id) return text;
    }
  }
  return std::nullopt;
}

// check_signatures: every signature already in the draft is by a key of the document's roles
// and signs its bytes as they are now.
[[nodiscard]] Result<> check_signatures(const Signable& item) {
  // The bytes are made once, from the document as it now stands, and each signature is tried
  // against them.
  const std::string message = item.document->message();
  for (const auto& [id, sig] : item.document->signatures) {
    auto text = key_text(item, id);
    if (!text) return fail(item.name + ": a signature by " + id + ", a key with no role in it");
    // A made-up role of this single key with threshold 1 lets verify_threshold judge one signature
    // at a time. Under the real role, say 2 of 3, a draft with one good signature would fail
    // merely for being unfinished.
    Role one{1, {*text}};
    const Role* roles[] = {&one};
    if (!distribution::verify_threshold(message, {{id, sig}}, roles)) {
      return fail(item.name + ": the signature by " + id + " does not sign it as it is: the draft was edited");
    }
  }
  return {};
}

// Progress for each role, such as "1 of 2 root, 1 of 2 root of root 3". A signature by a key that
// is in both roles counts in both, so the numbers can add up to more than the signatures present.
std::string signature_count(const Signable& item) {
  std::string text;
  for (const auto& [name, role] : item.roles) {
    std::size_t have = 0;
    for (const auto& [id, sig] : item.document->signatures) {
      for (const std::string& key : role->keys) {
        auto decoded = distribution::decode_public_key(key);
        if (decoded && distribution::key_id(*decoded) == id) ++have;
      }
    }
    text += (text.empty() ? "" : ", ") + std::to_string(have) + " of " + std::to_string(role->threshold) + " " + name;
  }
  return text;
}

// Asks on stderr, apart from standard output. Only "y" or "yes" in lower case agrees; an empty
// line, "Y" or the end of the input means no.
bool confirmed(const std::string& question) {
  std::fputs(question.c_str(), stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "yes";
}

// `key` is marked required because run_sign dereferences its value without a test.
constexpr std::array<OptionSpec, 2> kSignOptions = {{{.name = "key", .required = true}, {.name = "yes", .flag = true}}};

// Reads and checks the draft, finds the documents this key may sign and has not signed, shows the
// summary, signs, and replaces the draft file. Nothing is written until every signature has been
// made.
Outcome run_sign(const ParsedArgs& args) {
  const std::string file = args.positionals.front();
  const std::string key_path(*args.value("key"));
  Draft draft = TRY(read_draft(file));
  Signer signer = TRY(open_signer(key_path));
  const Root signing = TRY(in_context(file, signing_root(draft)));
  // An anchor draft has no chain, so the anchor stands in for the newest root as well. Both roots
  // stay in scope to the end, as the items below point into them.
  const Root newest = draft.roots.empty() ? signing : TRY(verify_chain_texts(draft.roots));
  std::vector<Signable> items = TRY(in_context(file, signables(draft, newest, signing)));
  const std::string id = distribution::key_id(signer.public_key);
  const std::string role_text = signer.role.empty() ? "" : " (role " + signer.role + ")";
  std::vector<Signable*> mine;
  bool signed_before = false;
  for (Signable& item : items) {
    // Runs for each document, including those this key has no part in, so a draft with one bad
    // signature is refused before anything is added to it.
    TRY(in_context(file, check_signatures(item)));
    if (!key_text(item, id)) continue;
    // A document this key has signed is skipped, not refused: if others are still open to the key,
    // they are signed. The flag only picks the message when nothing is left to do.
    if (item.document->signatures.contains(id)) {
      signed_before = true;
    } else {
      mine.push_back(&item);
    }
  }
  // The compiled-in anchor carries exactly its threshold of endorsements.
  if (draft.roots.empty() && !mine.empty() && draft.root->signatures.size() >= signing.roles.at("root").threshold) {
    // With a threshold of 2 and two signatures present, a third root key is turned away here. A
    // key that signed earlier is not in `mine`, so it gets the message below instead.
    return fail(printable_key_name(key_path) + ": the anchor has its " +
                std::to_string(signing.roles.at("root").threshold) + " signatures already: promote it");
  }
  if (mine.empty()) {
    std::string needed;
    for (const Signable& item : items) {
      for (const auto& [name, role] : item.roles) needed += (needed.empty() ? "" : ", ") + name;
    }
    return fail(printable_key_name(key_path) + ": the key " + id +
                (signed_before ? " signed this draft already"
                               : role_text + " has no role in this draft, which needs keys of: " + needed));
  }
  // Printed before any question and with --yes too, so what is signed is on record in either case.
  // read_draft has already matched this text to the documents.
  TRY(print(draft.summary));
  // The question is asked only when standard input is a terminal and --yes was not given; a script
  // feeding input from elsewhere goes straight on to signing.
  if (!args.has("yes") && ::isatty(STDIN_FILENO) && !confirmed("Sign the above with " + id + role_text + "? [y/N] ")) {
    return fail("not signed");
  }
  std::string report;
  for (Signable* item : mine) {
    // The signature goes in before the count is taken, so the report line includes it. If the
    // signer fails on a later document, the function returns here and the file keeps its earlier
    // content.
    item->document->signatures.emplace(id, TRY(signer.sign(item->document->message())));
    report += item->name + ": signed by " + id + " (" + signature_count(*item) + ")\n";
  }
  TRY(write_output(file, TRY(write_draft(draft))));
  TRY(print(report));
  return {};
}

// ---- promote -----------------------------------------------------------------------

constexpr std::array<OptionSpec, 3> kPromoteOptions = {
    {{.name = "repo"}, {.name = "out"}, {.name = "no-wait", .flag = true}}};

// Live is one document checked for promotion, ready to be written.
struct Live {
  std::string path;
  std::string document;
};

// Makes sure the repository is still in the state the draft was made from: same anchor, same
// newest root, same bytes in each channel concerned. run_promote calls it before verifying, and
// go_live once more just before the renames.
[[nodiscard]] Result<> check_base(const Repository& repo, const Draft& draft, const std::string& file) {
  if (distribution::sha256_hex(repo.root_documents().front()) != draft.anchor) {
    return fail(file + ": the draft was made for another repository (another anchor root)");
  }
  if (repo.newest_root()->version != draft.root_version) {
    return fail(file + ": the draft was made under root " + std::to_string(draft.root_version) +
                ", the repository's newest is root " + std::to_string(repo.newest_root()->version) +
                " now: make the draft again");
  }
  for (const DraftDecision& entry : draft.decisions) {
    auto now = TRY(read_channel_bytes(repo.channel_path(entry.target)));
    // A channel with no document yet gives "", which matches the `base` of a draft that makes the
    // channel's first one.
    const std::string found = now ? distribution::sha256_hex(*now) : "";
    if (found == entry.base) continue;
    auto envelope = entry.document.envelope();
    // Reached only when the channel has changed. If it now holds exactly this draft's document,
    // the draft was promoted before, and that deserves another message than a channel changed by
    // someone else.
    if (now && envelope && *envelope == *now) return fail(file + ": the draft is live already");
    return fail(file + ": the channel " + entry.target.component + "/" + entry.target.platform + "/" +
                entry.target.channel + " moved since the draft was made: make the draft again");
  }
  return {};
}

// checked verifies every document of the draft with the client's code against the repository.
[[nodiscard]] Result<std::vector<Live>> checked(const Repository& repo, const Draft& draft, std::int64_t now) {
  // The order of this list is the order of going live: the new root, if there is one, and then the
  // channels.
  std::vector<Live> live;
  VerifiedRoot root = repo.newest_root();
  if (draft.root) {
    std::string document = TRY(draft.root->envelope());
    // The path has to be worked out before `root` is replaced below, as it counts from the
    // repository's present newest root.
    const std::string path = repo.root_path(root->version + 1);
    // From here on `root` is the draft's own root, so the decisions below are verified under the
    // new keys. Without a rotation it remains the repository's newest.
    root = TRY(in_context("root " + std::to_string(root->version + 1) + ": clients would refuse it",
                          distribution::verify_root(document, &repo.newest_root(), now)));
    live.push_back({path, std::move(document)});
  }
  for (const DraftDecision& entry : draft.decisions) {
    const std::string name = entry.target.component + "/" + entry.target.platform + "/" + entry.target.channel;
    // The lambda collects the failures of one stream so that a single wrap below can name it.
    auto one = [&]() -> Result<> {
      std::string document = TRY(entry.document.envelope());
      Decision d = TRY(distribution::verify_decision(root, document, entry.target, now));
      // validate_manifest needs the verified decision, so the signatures are checked before the
      // manifest is looked at.
      distribution::Manifest manifest = TRY(distribution::validate_manifest(entry.manifest, d));
      if (auto missing = missing_object(repo, manifest)) return fail(*missing + " is not in the repository");
      auto current = TRY(read_channel(repo, entry.target));
      std::set<std::string> before;
      if (current) before = TRY(retired_so_far(repo, *current));
      // The summary lists only retirements added since `retired_before`. If the repository's own
      // set differs, the signers were shown a wrong list of additions, so the draft is refused.
      if (before != entry.retired_before) return fail("retirements differ from the repository's");
      live.push_back({repo.channel_path(entry.target), std::move(document)});
      return {};
    }();
    if (!one) return std::unexpected(wrap(name + ": clients would refuse it", std::move(one).error()));
  }
  return live;
}

// go_live writes what the documents name, then every document: temporaries first, then the
// renames back to back (the new root before the channels signed under it).
[[nodiscard]] Result<> go_live(const Repository& repo, const Draft& draft, const std::vector<Live>& live,
                               const std::string& file) {
  // Retirement lists and manifests go in first, so that by the time a channel document appears,
  // what it names can be fetched.
  for (const DraftDecision& entry : draft.decisions) {
    if (entry.retirements) (void)TRY(put_object(repo, *entry.retirements));
    TRY(put_manifest(repo.manifest_path(distribution::sha256_hex(entry.manifest)), entry.manifest));
  }
  // Every document is written out in full before the first rename, so a full disk or an unwritable
  // directory stops the promotion while the old documents are all still in place.
  std::vector<OutputFile> temps;
  for (const Live& item : live) {
    // The temporary is made in the directory of its target, since a rename works only within one
    // file system.
    const std::string dir = item.path.substr(0, item.path.rfind('/'));
    TRY(ensure_directories(dir));
    temps.push_back(TRY(OutputFile::create(dir)));
    TRY(temps.back().write(item.document));
  }
  // Checked again at the last moment: a writer that went around the lock is never overwritten.
  TRY(check_base(repo, draft, file));
  // temps[i] belongs to live[i], both filled in the same order. A failure stops the loop with the
  // earlier documents already live; as the root comes first, no channel goes live ahead of the
  // root it was signed under.
  for (std::size_t i = 0; i < live.size(); ++i) TRY(temps[i].persist(live[i].path));
  return {};
}

// promote_anchor writes a signed anchor draft as the root document to compile in.
Outcome promote_anchor(const Draft& draft, const std::string& file, const std::string& out) {
  std::string bytes = TRY(draft.root->envelope());
  // An anchor has no predecessor, hence the null root, and it is verified at a fixed time,
  // kAnchorCheckTime. The present time comes in with check_anchor below, and the output is written
  // only after both have passed.
  const VerifiedRoot root = TRY(in_context(file + ": anchor root 1: clients would refuse it",
                                           distribution::verify_root(bytes, nullptr, kAnchorCheckTime)));
  TRY(in_context(file, check_anchor(bytes, now_seconds())));
  TRY(write_output(out, bytes));
  TRY(print(draft.summary + out + ": anchor root 1, valid " + root->issued_at + " to " + root->expires_at + "\n"));
  return {};
}

// Two ways out of one verb: an anchor draft becomes a file, any other draft goes live in a
// repository. The work on the repository runs in a fixed order: lock, open, compare the base,
// verify, write.
Outcome run_promote(const ParsedArgs& args) {
  const std::string file = args.positionals.front();
  // Equal means both options or neither, and exactly one must be given.
  if (args.has("repo") == args.has("out")) return usage_error("give --repo REPO, or --out FILE for an anchor draft");
  Draft draft = TRY(read_draft(file));
  const bool anchor = draft.root_version == 0;
  // The option has to suit the kind of draft: --out for an anchor, --repo for the rest. After this
  // test the value dereferenced in each branch below is present.
  if (anchor != args.has("out")) {
    return fail(file + (anchor ? ": an anchor draft has no repository yet: promote it with --out FILE"
                               : ": a repository's draft is promoted with --repo REPO"));
  }
  if (anchor) return promote_anchor(draft, file, std::string(*args.value("out")));
  const std::string dir(*args.value("repo"));
  // Taken before the repository is opened and held until the function returns, so writers that use
  // the lock cannot change a channel between the checks and the renames.
  WriterLock lock = TRY(in_context("--repo", lock_repository(dir, !args.has("no-wait"))));
  // The clock is read once, so opening the repository and verifying the draft judge expiry at the
  // same moment.
  const std::int64_t now = now_seconds();
  Repository repo = TRY(in_context("--repo", Repository::open(dir, now)));
  // Comes before `checked` so that a stale draft is reported as one to make again, not as a
  // document clients would refuse.
  TRY(check_base(repo, draft, file));
  std::vector<Live> live = TRY(in_context(file, checked(repo, draft, now)));
  TRY(go_live(repo, draft, live, file));
  // Runs only after every document has been renamed into place, as a failure in go_live returns
  // before it.
  TRY(after_publication(repo));
  std::string text = draft.summary;
  for (const Live& item : live) text += "live: " + item.path + "\n";
  TRY(print(text));
  return {};
}

// Both handlers take positionals.front() without testing it, so each verb has to keep its
// one-argument setting.
constexpr std::array<Verb, 2> kDraftVerbs = {{
    {.name = "sign",
     .usage = "FILE --key KEY [--yes]",
     .help = "Adds the signature of KEY (a private key file, or a PKCS#11 URI: the key signs inside\n"
             "its token) to every document of the draft FILE\n"
             "that a key of its role signs, after printing what is signed (on a terminal it asks\n"
             "first; --yes does not ask). Needs nothing but the draft and the key: sign on the\n"
             "machine that keeps the key, then pass the draft on. Refuses a key with no role in\n"
             "the draft, a key that signed it already, and a draft edited since it was made.\n",
     .options = kSignOptions,
     .positionals = kOneArgument,
     .run = run_sign},
    {.name = "promote",
     .usage = "FILE --repo REPO [--no-wait] | FILE --out ROOT_FILE",
     .help = "Verifies the draft FILE as clients will (signature thresholds under the repository's\n"
             "verified root chain, the manifest, the objects it names) and makes it live, the\n"
             "channel documents last; a rotation's new root goes live with the streams re-signed\n"
             "under it. Refuses a draft of another repository and one whose channel or root\n"
             "moved since it was made (make it again). An anchor draft (root init --public) is\n"
             "written with --out as the root document to compile in.\n",
     .options = kPromoteOptions,
     .positionals = kOneArgument,
     .run = run_promote},
}};

}  // namespace

const Command kDraftCommands{"", kDraftVerbs};

}  // namespace publish
