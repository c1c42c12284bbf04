#include "web/access_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "net/listen.h"
#include "web/http_reply.h"
#include "web/request_parse.h"

namespace web {

namespace {

// Constant-time comparison: the time taken does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool IsAddressLiteral(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

namespace {

// A word after a line's last colon that a user meant as a role, though it is none: the
// line would otherwise be taken with that word in its password, and nobody could sign
// in with what they think the password is.
bool RoleLike(const std::string& word)
{
    static const char* const kWords[] = {"admin", "administrator", "root", "superuser", "owner", "user", "users",
                                         "guest", "read", "readonly", "read-only", "ro", "rw", "write", "control",
                                         "controller", "op", "viewers", "operators", "view", "viewer", "operator"};
    const std::string lower = Lower(word);
    for (const char* w : kWords)
        if (lower == w) return true;
    return false;
}

// A password as a hash tool writes it (htpasswd's MD5, bcrypt, crypt's SHA, {SHA}):
// serve checks Digest answers and needs the password itself.
bool LooksHashed(const std::string& password)
{
    for (const char* mark : {"$apr1$", "$2a$", "$2b$", "$2y$", "$1$", "$5$", "$6$", "$y$", "{SHA}", "{SSHA}"})
        if (password.rfind(mark, 0) == 0) return true;
    return false;
}

bool EdgeBlank(const std::string& text)
{
    return !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                             std::isspace(static_cast<unsigned char>(text.back())));
}

}  // namespace

std::vector<Credentials> ReadCredentialsFile(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the credentials file " + path + ": " + std::strerror(errno));
    if (st.st_mode & (S_IROTH | S_IWOTH))
        throw std::runtime_error("the credentials file " + path + " is readable by others: chmod o-rw " + path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the credentials file " + path);
    std::vector<Credentials> all;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Every error names the line, never its text: that holds a password.
        const std::string where = "the credentials file " + path + ", line " + std::to_string(number) + ": ";
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            throw std::runtime_error(where + "it begins with a UTF-8 byte-order mark, which would be part of the first user's "
                                             "name: save the file without one");
        if (line.empty() || line[0] == '#') continue;
        const std::string bad = "the credentials file " + path + " has a line (" + std::to_string(number) +
                                ") that is not user:password[:view|:operator]";
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) throw std::runtime_error(bad);
        Credentials c{line.substr(0, colon), line.substr(colon + 1), Role::kOperator};
        // A role is the last field only when it is one: a password of an older file may
        // hold colons itself. A word there that was meant as a role, but is none, stops
        // the start rather than become the end of a password nobody knows.
        const size_t last = c.password.rfind(':');
        if (last != std::string::npos) {
            const std::string role = c.password.substr(last + 1);
            if (role == "view" || role == "viewer" || role == "operator") {
                c.role = role == "operator" ? Role::kOperator : Role::kViewer;
                c.password.resize(last);
            } else if (RoleLike(role)) {
                throw std::runtime_error(where + "the word after its last colon is no role: the roles are view (or viewer) "
                                                 "and operator, in lower case; a password with a colon in it is followed "
                                                 "by its role (user:pass:word:operator)");
            }
        }
        if (c.password.empty()) throw std::runtime_error(bad);
        if (EdgeBlank(c.user) || EdgeBlank(c.password))
            throw std::runtime_error(where + "a blank at the start or the end of the user name or the password (blanks "
                                             "around the colons are taken as part of them): take them out");
        if (LooksHashed(c.password))
            throw std::runtime_error(where + "the password looks like a hash (as htpasswd writes them); serve checks "
                                             "sign-ins against the password itself: write it in the file instead");
        all.push_back(std::move(c));
    }
    if (all.empty()) throw std::runtime_error("the credentials file " + path + " names nobody");
    return all;
}

namespace {

constexpr auto kForgetAfter = std::chrono::minutes(15);  // no failure for this long: a clean slate
constexpr size_t kMostRecords = 10000;                   // addresses remembered at once

bool StartsWithNoCase(const char* text, std::string_view start)
{
    for (size_t i = 0; i < start.size(); ++i)
        if (!text[i] || std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
    return true;
}

// "%2F" and the like decoded, as the library does with the path it hands over.
std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

namespace {

// Record keys: a user of a host, and a network. A newline is in no address, so no user
// name can make one key look like another.
std::string UserKey(const net::PeerKeys& from, const std::string& user)
{
    return "u " + from.host + "\n" + user.substr(0, 256);
}
std::string NetworkKey(const net::PeerKeys& from) { return "n " + from.network; }

}  // namespace

FailedAttempts::Clock::duration FailedAttempts::WaitOf(const std::string& key, Clock::time_point now) const
{
    const auto it = records_.find(key);
    if (it == records_.end() || it->second.until <= now) return Clock::duration::zero();
    return it->second.until - now;
}

FailedAttempts::Clock::duration FailedAttempts::WaitLeft(const net::PeerKeys& from, const std::string& user,
                                                         Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    return std::max(WaitOf(UserKey(from, user), now), WaitOf(NetworkKey(from), now));
}

void FailedAttempts::Count(const std::string& key, int free, Clock::time_point now)
{
    if (records_.size() >= kMostRecords && !records_.count(key)) {
        // Many at once: the ones quiet for long go first, then the quietest.
        for (auto it = records_.begin(); it != records_.end();)
            it = now - it->second.last > kForgetAfter && it->second.until <= now ? records_.erase(it) : std::next(it);
        if (records_.size() >= kMostRecords)
            records_.erase(std::min_element(records_.begin(), records_.end(),
                                            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    Record& r = records_[key];
    if (r.failures > 0 && now - r.last > kForgetAfter) r.failures = 0;
    ++r.failures;
    r.last = now;
    if (r.failures >= free) {
        // 1 s after the last free one, doubling with each failure after it.
        const int doublings = std::min(r.failures - free, 6);
        r.until = now + std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestWait);
        if (r.until > latest_.until) latest_ = {r.until, key};
    }
}

FailedAttempts::Slowdown FailedAttempts::LatestWait() const
{
    std::lock_guard lock(mutex_);
    Slowdown s = latest_;
    // The keys are "u HOST\nUSER" and "n NETWORK": a person is told the host or network.
    if (s.who.rfind("u ", 0) == 0) s.who = s.who.substr(2, s.who.find('\n') - 2);
    else if (s.who.rfind("n ", 0) == 0) s.who = "the network " + s.who.substr(2);
    return s;
}

int FailedAttempts::Failed(const net::PeerKeys& from, const std::string& user, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const std::string key = UserKey(from, user);
    Count(key, kFree, now);
    Count(NetworkKey(from), kNetworkFree, now);
    const auto it = records_.find(key);  // the network's count may have pushed an old record out
    return it == records_.end() ? 1 : it->second.failures;
}

void FailedAttempts::Succeeded(const net::PeerKeys& from, const std::string& user)
{
    std::lock_guard lock(mutex_);
    records_.erase(UserKey(from, user));
}

std::string ClaimedUser(const char* authorization)
{
    if (!authorization) return "";
    if (StartsWithNoCase(authorization, "basic ")) {
        const auto given = ParseBasicAuthorization(authorization);
        return given ? given->first : "";
    }
    if (StartsWithNoCase(authorization, "digest ")) {
        const auto fields = ParseDigestAuthorization(authorization);
        return fields ? fields->username : "";
    }
    return "";
}

AccessPolicy::AccessPolicy(AccessOptions options, uint16_t port, LimitedLog* log, FailedAttempts* attempts)
    : options_(std::move(options)), port_(port), log_(log), attempts_(attempts ? *attempts : ownAttempts_)
{
    for (std::string& name : options_.allowHosts) name = Lower(name);
    options_.listenHost = Lower(options_.listenHost);
    for (std::string& address : options_.listenAddresses) address = Lower(address);
    wildcard_ = net::IsWildcardAddress(options_.listenHost) ||
                std::any_of(options_.listenAddresses.begin(), options_.listenAddresses.end(), net::IsWildcardAddress);
}

bool AccessPolicy::HostAllowed(const char* header) const
{
    if (!header) return false;  // HTTP/1.1 requires it; a browser always sends it
    const std::optional<HostPort> host = ParseHostHeader(header);
    if (!host) return false;
    for (const std::string& name : options_.allowHosts)
        if (host->host == name) return true;
    // Without a port the client meant its scheme's: 80, or 443 over TLS. An address in
    // digits without a port passes too: some ONVIF clients (libonvif) send the address
    // alone, and digits are no name a rebinding page could stand behind.
    const bool ourPort = host->port == port_ ||
                         (host->port < 0 && (port_ == (options_.tls ? 443 : 80) || IsAddressLiteral(host->host)));
    if (!ourPort) return false;
    if (host->host == "localhost" || host->host == "127.0.0.1" || host->host == "::1" || host->host == options_.listenHost)
        return true;
    for (const std::string& address : options_.listenAddresses)
        if (host->host == address) return true;
    return wildcard_ && IsAddressLiteral(host->host);
}

bool AccessPolicy::OriginMayDrive(const char* origin, const char* host) const
{
    if (!origin) return true;  // not from a browser's page: curl, scripts
    const std::string from = origin;
    if (!options_.allowOrigin.empty() && from == options_.allowOrigin) return true;
    if (!host) return false;
    const std::string own = Lower(host);
    return Lower(from) == "http://" + own || Lower(from) == "https://" + own;
}

std::optional<Role> AccessPolicy::BasicRole(const char* authorization) const
{
    if (!authorization) return std::nullopt;
    const auto given = ParseBasicAuthorization(authorization);
    if (!given) return std::nullopt;
    std::optional<Role> role;
    for (const Credentials& c : options_.credentials)  // every entry, no early exit
        if (SameText(c.user, given->first) & SameText(c.password, given->second)) role = c.role;
    return role;
}

std::optional<Role> AccessPolicy::DigestRole(const char* authorization, const std::string& method, const std::string& url,
                                             bool& stale) const
{
    const std::optional<DigestFields> f = ParseDigestAuthorization(authorization);
    // Only what this server asks for: its realm, MD5, qop=auth, for this request's path.
    if (!f || f->realm != kRealm || !(f->algorithm.empty() || Lower(f->algorithm) == "md5") || f->qop != "auth" ||
        PercentDecoded(f->uri.substr(0, f->uri.find('?'))) != url)
        return std::nullopt;
    const Credentials* found = nullptr;
    for (const Credentials& c : options_.credentials)
        if (SameText(c.user, f->username)) found = &c;
    // An unknown user is checked as a known one would be, against a password nobody
    // has: the answer takes as long and says no more.
    const bool right = SameText(DigestResponse(*f, found ? found->password : std::string("\x01"), method), Lower(f->response));
    if (!right || !found) return std::nullopt;
    // The right password with a nonce that is not good (too old, not ours, a count used
    // before): asked again with a new nonce, no failure.
    if (!nonces_.Use(f->nonce, f->nc)) {
        stale = true;
        return std::nullopt;
    }
    return found->role;
}

enum MHD_Result AccessPolicy::Challenge(MHD_Connection* connection, bool stale) const
{
    // Both schemes: clients that can do Digest (browsers, curl --anyauth, players) take
    // it, and the password stays off the wire; Basic is for those that cannot.
    return ReplyText(connection, MHD_HTTP_UNAUTHORIZED, "credentials needed\n",
                     {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
                                                              nonces_.Issue() + "\"" + (stale ? ", stale=true" : "")},
                      {MHD_HTTP_HEADER_WWW_AUTHENTICATE, std::string("Basic realm=\"") + kRealm + "\", charset=\"UTF-8\""}});
}

std::optional<enum MHD_Result> AccessPolicy::Admit(MHD_Connection* connection, Need need, const std::string& method,
                                                   const std::string& url, std::optional<Role>* who) const
{
    std::optional<Role> unused;
    std::optional<Role>& role = who ? *who : unused;
    role.reset();
    if (options_.credentials.empty()) {
        role = Role::kOperator;
        return std::nullopt;
    }
    if (need == Need::kView && options_.publicView) return std::nullopt;
    const char* authorization = HeaderOf(connection, "Authorization");
    const bool basic = authorization && StartsWithNoCase(authorization, "basic ");
    const bool digest = authorization && StartsWithNoCase(authorization, "digest ");
    // Nothing offered is no attempt: the challenge, as to a browser's first request.
    if (!basic && !digest) return Challenge(connection, false);

    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const net::PeerKeys from = net::KeysOf(info ? info->client_addr : nullptr);
    const std::string& key = from.host;  // as the log names it
    const std::string user = ClaimedUser(authorization);
    const std::string request = method + " " + (url.size() > 200 ? url.substr(0, 200) + "..." : url) + " from " +
                                ClientAddress(connection);
    const auto now = FailedAttempts::Clock::now();
    if (const auto wait = attempts_.WaitLeft(from, user, now); wait > wait.zero()) {
        const std::string seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count());
        Log("refused " + request + ": too many failed sign-ins from " + key + ", the next in " + seconds + " s", from.network);
        return ReplyText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                         "too many failed sign-ins from this address; try again in " + seconds + " s\n",
                         {{"Retry-After", seconds}});
    }
    bool stale = false;
    role = basic ? BasicRole(authorization) : DigestRole(authorization, method, url, stale);
    if (!role) {
        if (stale) return Challenge(connection, true);
        const int failures = attempts_.Failed(from, user, now);
        // Neither the user name (often a password typed in the wrong field) nor the
        // password: the address and the count.
        Log("refused " + request + ": credentials not valid (" + std::to_string(failures) + " failed in a row from " + key + ")",
            from.network);
        if (failures >= FailedAttempts::kFree && log_) {
            const auto wait = std::chrono::ceil<std::chrono::seconds>(attempts_.WaitLeft(from, user, now));
            (*log_)("sign-in wait", std::to_string(failures) + " failed sign-ins in a row from " + key +
                                        ": its next attempt waits " + std::to_string(wait.count()) + " s",
                    from.network);
        }
        return Challenge(connection, false);
    }
    attempts_.Succeeded(from, user);
    if (need == Need::kControl && *role == Role::kViewer) {
        Log("refused " + request + ": a viewer's credentials", from.network);
        return ReplyText(connection, MHD_HTTP_FORBIDDEN, "these credentials may view, not control\n");
    }
    return std::nullopt;
}

void AccessPolicy::Log(const std::string& line, const std::string& source) const
{
    if (log_) (*log_)("refused", line, source);
}

}  // namespace web
