#include "common/base/secret_filter.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace {

constexpr std::string_view redacted = "[secret]";

}  // namespace

// The trie of every secret with its failure links. Node 0 is the root. An
// edge is found by binary search in `edges`, sorted by (parent, byte), which
// keeps the automaton about 16 bytes per secret byte.
struct secret_filter::matcher {
  struct edge {
    std::uint64_t key;  // parent << 8 | byte
    std::uint32_t child;
    bool operator<(const edge& other) const { return key < other.key; }
  };
  std::vector<edge> edges;
  std::vector<std::uint32_t> fail;
  // The length of the longest secret that ends at this node's text: the
  // node's own depth when a secret ends there, else its failure node's.
  std::vector<std::uint32_t> longest;
  std::vector<std::string> secrets;  // sorted, each once

  static std::uint64_t key(std::uint32_t node, unsigned char byte) {
    return static_cast<std::uint64_t>(node) << 8 | byte;
  }

  // The child of `node` by `byte`, or nullopt-like 0 (the root is no child).
  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    const std::uint64_t k = key(node, byte);
    auto at = std::lower_bound(edges.begin(), edges.end(), edge{k, 0});
    return at != edges.end() && at->key == k ? at->child : 0;
  }

  std::uint32_t step(std::uint32_t node, unsigned char byte) const {
    for (;;) {
      if (std::uint32_t next = child(node, byte); next != 0) return next;
      if (node == 0) return 0;
      node = fail[node];
    }
  }

  void build() {
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    // Sorted secrets share their prefix with the previous one: its path is
    // kept, so each node is made once without a lookup.
    std::vector<std::uint32_t> depth_of{0};
    std::vector<bool> ends{false};
    std::vector<std::uint32_t> path{0};  // path[d]: node at depth d of the previous
    std::string_view previous;
    for (const std::string& secret : secrets) {
      std::size_t common = 0;
      while (common < previous.size() && common < secret.size() &&
             previous[common] == secret[common])
        ++common;
      path.resize(common + 1);
      for (std::size_t d = common; d < secret.size(); ++d) {
        const auto node = static_cast<std::uint32_t>(depth_of.size());
        depth_of.push_back(static_cast<std::uint32_t>(d + 1));
        ends.push_back(false);
        edges.push_back({key(path.back(), static_cast<unsigned char>(secret[d])), node});
        path.push_back(node);
      }
      ends[path.back()] = true;
      previous = secret;
    }
    std::sort(edges.begin(), edges.end());

    const std::size_t nodes = depth_of.size();
    fail.assign(nodes, 0);
    longest.assign(nodes, 0);
    // Breadth first: a node's failure node is shallower, so it is done first.
    std::deque<std::uint32_t> queue{0};
    while (!queue.empty()) {
      const std::uint32_t node = queue.front();
      queue.pop_front();
      auto first = std::lower_bound(edges.begin(), edges.end(), edge{key(node, 0), 0});
      for (auto e = first; e != edges.end() && (e->key >> 8) == node; ++e) {
        const auto byte = static_cast<unsigned char>(e->key & 0xff);
        const std::uint32_t next = e->child;
        fail[next] = node == 0 ? 0 : step(fail[node], byte);
        longest[next] = ends[next] ? depth_of[next] : longest[fail[next]];
        queue.push_back(next);
      }
    }
  }
};

secret_filter::secret_filter() : mutex_(std::make_unique<std::mutex>()) {}
secret_filter::~secret_filter() = default;
secret_filter::secret_filter(secret_filter&& other) noexcept = default;
secret_filter& secret_filter::operator=(secret_filter&& other) noexcept = default;

void secret_filter::add(std::string secret) {
  if (secret.empty()) return;
  pending_.push_back(std::move(secret));
}

const secret_filter::matcher& secret_filter::sealed() const {
  std::lock_guard hold(*mutex_);
  if (!matcher_ || !pending_.empty()) {
    auto built = std::make_unique<matcher>();
    if (matcher_) built->secrets = std::move(matcher_->secrets);
    for (std::string& secret : pending_) built->secrets.push_back(std::move(secret));
    pending_.clear();
    built->build();
    matcher_ = std::move(built);
  }
  return *matcher_;
}

std::string secret_filter::apply(std::string_view text) const {
  const matcher& m = sealed();
  if (m.secrets.empty()) return std::string(text);
  // The stretches covered by occurrences, in order; one that overlaps the
  // last ones joins them.
  std::vector<std::pair<std::size_t, std::size_t>> covered;  // [begin, end)
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    node = m.step(node, static_cast<unsigned char>(text[i]));
    const std::size_t length = m.longest[node];
    if (length == 0) continue;
    std::size_t begin = i + 1 - length;
    const std::size_t end = i + 1;
    while (!covered.empty() && covered.back().second > begin) {
      begin = std::min(begin, covered.back().first);
      covered.pop_back();
    }
    covered.emplace_back(begin, end);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : covered) {
    out.append(text.substr(at, begin - at));
    out.append(redacted);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}
