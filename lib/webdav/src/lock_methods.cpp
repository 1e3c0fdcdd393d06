// LOCK, UNLOCK and the lock check every write goes through.
#include "handler_impl.hpp"

#include <charconv>
#include <set>

namespace webdav {

namespace {
struct Timeout {
  std::optional<std::chrono::seconds> value;  // nullopt: infinite
};

// "Infinite" or "Second-N", possibly several separated by commas; the first is taken.
std::expected<Timeout, int> parseTimeout(const net::Headers& h, const Options& o) {
  auto v = h.find("Timeout");
  if (!v) return Timeout{o.defaultLockTimeout};
  std::string_view s = *v;
  // For "Second-60, Infinite" only "Second-60" is looked at; the rest is not even checked for
  // form.
  auto first = s.substr(0, s.find(','));
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  if (net::iequals(first, "Infinite")) return Timeout{std::nullopt};
  // The length must exceed the seven characters of the prefix, so at least one character is left
  // to parse.
  if (first.size() > 7 && net::iequals(first.substr(0, 7), "Second-")) {
    auto digits = first.substr(7);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Parsing must reach the end, so "Second-10x" is refused. On overflow from_chars still moves
    // past all the digits, so an overlong number is recognised as well formed and gets the maximum
    // rather than a 400.
    if (p == digits.data() + digits.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      if (ec == std::errc::result_out_of_range || n > static_cast<std::uint64_t>(o.maxLockTimeout.count()))
        return Timeout{o.maxLockTimeout};
      // A request for zero seconds is raised to one.
      return Timeout{std::chrono::seconds(std::max<std::uint64_t>(n, 1))};
    }
  }
  return std::unexpected(400);
}

std::string timeoutText(std::optional<std::chrono::seconds> t) {
  return t ? "Second-" + std::to_string(t->count()) : "Infinite";
}

// "<token>"
std::optional<std::string> lockTokenHeader(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // Three characters are the least that can hold a token between brackets: "<a>" gives "a", while
  // "<>" gives nothing.
  if (v.size() < 3 || v.front() != '<' || v.back() != '>') return std::nullopt;
  return std::string(v.substr(1, v.size() - 2));
}
}  // namespace

// The owner is inserted unescaped because it was kept as XML from the LOCK body. The token and
// href are plain text and must be escaped.
std::string Handler::Impl::activeLockXml(const LockInfo& l) const {
  std::string out =
      "<D:activelock><D:locktype><D:write/></D:locktype>"
      "<D:lockscope><D:exclusive/></D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  if (!l.ownerXml.empty()) out += "<D:owner>" + l.ownerXml + "</D:owner>";
  // This reports the time still left, not the time first granted.
  out += "<D:timeout>" + timeoutText(locks->remaining(l)) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xml::escape(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + xml::escape(mount.href(l.root, l.rootIsFolder)) +
         "</D:href></D:lockroot></D:activelock>";
  return out;
}

std::string Handler::Impl::lockDiscoveryXml(std::string_view path) const {
  std::string out;
  for (auto& l : locks->covering(path)) out += activeLockXml(l);
  return out;
}

// Collects the locks that stand in the way, resolves the If header's lists to paths and entity
// tags, and leaves the verdict to checkLocks. Every result other than 0 is returned after its
// answer was sent.
net::awaitable<int> Handler::Impl::checkWrite(Call& c, std::vector<Target> targets, bool holdLocks) {
  std::vector<LockInfo> required;
  std::set<std::string> seen;
  for (auto& t : targets) {
    if (!holdLocks) break;
    // A deep target also counts locks inside its tree. The token set removes duplicates: moving
    // /d/a to /d/b under an infinite lock on /d finds that lock for both targets but requires it
    // once.
    for (auto& l : t.deep ? locks->affecting(t.path) : locks->covering(t.path))
      if (seen.insert(l.token).second) required.push_back(l);
  }

  auto header = c.req.headers.find("If");
  // With no header and no lock in the way there is nothing to judge, which spares ordinary writes
  // the work below.
  if (!header && required.empty()) co_return 0;
  std::vector<ResolvedList> lists;
  std::map<std::string, std::string> etags;
  if (header) {
    auto parsed = parseIfHeader(*header);
    if (!parsed) {
      co_await answer(c.w, 400);
      co_return 400;
    }
    std::set<std::string> needEtags;
    for (auto& list : *parsed) {
      ResolvedList r{{}, list.conditions};
      // A tagged list speaks about the one resource it names, an untagged list about all the
      // targets. A tag that does not map into the mount leaves the list without paths.
      if (list.tag) {
        if (auto p = mount.mapUrl(*list.tag, c.req.headers.get("Host"))) r.paths.push_back(*p);
      } else {
        for (auto& t : targets) r.paths.push_back(t.path);
      }
      // Only lists with an entity-tag condition need file information, so a header with nothing
      // but lock tokens causes no stat.
      for (auto& cond : list.conditions)
        if (!cond.isToken) needEtags.insert(r.paths.begin(), r.paths.end());
      lists.push_back(std::move(r));
    }
    for (auto& p : needEtags) {
      // A failed stat is not answered here; the path merely has no entry in etags.
      auto info = co_await options.fileSystem->stat(c.ctx, p);
      if (info) etags[p] = etagOf(*info);
    }
  }
  // A null pointer tells checkLocks that no header was sent, which differs from a header whose
  // lists do not hold.
  switch (checkLocks(header ? &lists : nullptr, etags, required, *locks)) {
    case LockCheck::ok: co_return 0;
    case LockCheck::locked: {
      std::string inner;
      // The error body names the root of each required lock, so the client learns which tokens to
      // submit.
      for (auto& l : required)
        inner += "<D:href>" + xml::escape(mount.href(l.root, l.rootIsFolder)) + "</D:href>";
      co_await answerCondition(c.w, 423, "lock-token-submitted", inner);
      co_return 423;
    }
    case LockCheck::failed: co_await answer(c.w, 412); co_return 412;
  }
  co_return 500;
}

// An empty body refreshes an existing lock and a lockinfo document asks for a new one. Timeout and
// body are checked first because both uses need them.
net::awaitable<void> Handler::Impl::lock(Call& c) {
  auto timeout = parseTimeout(c.req.headers, options);
  if (!timeout) {
    co_await answer(c.w, timeout.error());
    co_return;
  }
  auto body = co_await readSmallBody(c.req, options.xmlLimit);
  if (!body) {
    co_await answer(c.w, body.error());
    co_return;
  }

  // A body of nothing but whitespace counts as empty.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    // A refresh names its lock in the If header.
    auto header = c.req.headers.find("If");
    auto lists = header ? parseIfHeader(*header) : std::nullopt;
    if (!lists) {
      co_await answer(c.w, 400);
      co_return;
    }
    for (auto& list : *lists)
      for (auto& cond : list.conditions) {
        // Entity tags and negated conditions do not name a lock held by the client, so they are
        // passed over.
        if (!cond.isToken || cond.negated) continue;
        auto found = locks->find(cond.value);
        // The first named lock that covers the request path is refreshed and ends the search.
        // Tokens that are unknown or belong elsewhere are skipped without an error.
        if (!found || !found->covers(c.path)) continue;
        auto refreshed = locks->refresh(cond.value, timeout->value);
        if (!refreshed) continue;
        std::string out(kXmlHead);
        out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLockXml(*refreshed) +
               "</D:lockdiscovery></D:prop>\n";
        co_await answerXml(c.w, 200, out);
        co_return;
      }
    co_await answerCondition(c.w, 412, "lock-token-matches-request-uri");
    co_return;
  }

  auto doc = xml::Document::parse(*body);
  // The element is matched by namespace as well as name, so a lockinfo outside DAV: is refused.
  if (!doc || !doc->root().is(xml::kDav, "lockinfo")) {
    co_await answer(c.w, 400);
    co_return;
  }
  auto root = doc->root();
  auto scope = root.child(xml::kDav, "lockscope");
  auto type = root.child(xml::kDav, "locktype");
  if (!scope || !type || !type->child(xml::kDav, "write")) {
    co_await answer(c.w, 400);
    co_return;
  }
  if (!scope->child(xml::kDav, "exclusive")) {
    // Shared locks are not offered (supportedlock lists only exclusive ones).
    co_await answer(c.w, scope->child(xml::kDav, "shared") ? 501 : 400);
    co_return;
  }
  std::string owner;
  // The owner's markup is kept as it came, to be shown again in lock discovery.
  if (auto o = root.child(xml::kDav, "owner")) owner = o->innerXml();

  // Without a Depth header a lock covers the whole tree. Depth "1" is not valid for LOCK and gives
  // 400.
  bool infinite = true;
  if (auto d = c.req.headers.find("Depth")) {
    if (*d == "0") infinite = false;
    else if (!net::iequals(*d, "infinity")) {
      co_await answer(c.w, 400);
      co_return;
    }
  }
  if (c.req.headers.has("If")) {
    // Locks are checked by the lock system below; the header itself must hold.
    std::vector<Target> targets{{c.path, false}};
    int refused = co_await checkWrite(c, std::move(targets), false);
    if (refused) co_return;
  }

  auto& fs = *options.fileSystem;
  auto info = co_await fs.stat(c.ctx, c.path);
  // A missing resource is allowed, because locking an unused name reserves it.
  if (!info && info.error() != Error::notFound) {
    co_await answerError(c.w, info.error(), Step::access);
    co_return;
  }
  bool folder = info && info->isFolder;
  // The lock is taken before the file is created, so a conflicting lock is reported with nothing
  // changed on disk.
  auto made = locks->create(c.path, folder, infinite, owner, timeout->value);
  if (!made) {
    co_await answerCondition(c.w, 423, "no-conflicting-lock");
    co_return;
  }
  int status = 200;
  if (!info) {
    // LOCK on an unmapped URL makes an empty resource.
    Result<bool> committed = std::unexpected(Error::io);
    // Committing without a write produces the empty resource. Failures of create and of commit end
    // up in the same variable and share one way out.
    auto file = co_await fs.create(c.ctx, c.path);
    if (file) committed = co_await (*file)->commit();
    else committed = std::unexpected(file.error());
    if (!committed) {
      // The lock is given back, or the name would stay locked by a token the client never
      // received.
      locks->unlock(made->token);
      co_await answerError(c.w, committed.error(), Step::create);
      co_return;
    }
    status = 201;
  }
  // Only a new lock returns this header; a refresh does not, since its client already has the
  // token.
  c.w.header().set("Lock-Token", "<" + made->token + ">");
  std::string out(kXmlHead);
  out +=
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLockXml(*made) + "</D:lockdiscovery></D:prop>\n";
  co_await answerXml(c.w, status, out);
}

net::awaitable<void> Handler::Impl::unlock(Call& c) {
  auto header = c.req.headers.find("Lock-Token");
  auto token = header ? lockTokenHeader(*header) : std::nullopt;
  if (!token) {
    co_await answer(c.w, 400);
    co_return;
  }
  auto found = locks->find(*token);
  // The lock must cover the request path but need not start there, so an infinite lock on /d can
  // be released through /d/a.
  if (!found || !found->covers(c.path)) {
    co_await answerCondition(c.w, 409, "lock-token-matches-request-uri");
    co_return;
  }
  locks->unlock(*token);
  co_await answer(c.w, 204);
}

}  // namespace webdav
