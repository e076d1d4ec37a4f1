#include "offsite/archive_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/base/running_digest.h"

namespace {

std::string md5_hex(std::string_view data) {
  running_digest md5(EVP_md5());
  md5.update(data);
  return md5.hex();
}

// Read size for the archive: the encryptor's chunk.
constexpr std::size_t read_bytes = age_chunk_bytes;

// Tries of a request that the server answers "come back later", and the
// pause before the second; each later pause is twice the one before.
constexpr int slow_down_tries = 4;
constexpr std::chrono::milliseconds first_pause{250};

// Calls `request` until it is not refused with kind slow_down, at most
// slow_down_tries times, pausing in between; a stopped context ends the
// pause and the tries.
template <typename Request>
auto with_retries(const run_context& ctx, Request request) {
  auto pause = first_pause;
  for (int attempt = 1;; ++attempt) {
    auto result = request();
    const s3_status& s = [&result]() -> const s3_status& {
      if constexpr (std::is_same_v<decltype(result), s3_status>) {
        return result;
      } else {
        return result.status;
      }
    }();
    if (s.kind() != s3_error_kind::slow_down || attempt == slow_down_tries) return result;
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!ctx.done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ctx.done()) return result;
    pause *= 2;
  }
}

// The ciphertext of one upload as it leaves the encryptor: gathered into a
// part; each full part is handed to a slot that sends it on a thread and a
// client of its own, while the next part fills. With every slot busy, the
// oldest part is waited for first. The multipart upload is started on the
// first full part.
class part_sender {
 public:
  part_sender(s3_client& client, const run_context& ctx, const upload_request& request,
              std::size_t part_bytes)
      : client_(client),
        ctx_(ctx),
        request_(request),
        part_bytes_(part_bytes),
        digest_(EVP_sha256()) {
    slots_.resize(static_cast<std::size_t>(std::max(1, request.parts_in_flight)));
    // Exactly one part, so that growth never doubles it.
    slots_[0].data.reserve(part_bytes);
  }
  ~part_sender() {
    // Every part's thread ends before its buffer and client go.
    for (slot& s : slots_) {
      if (s.sending.valid()) (void)s.sending.get();
    }
    // An upload that did not complete is never a copy. One whose keys are
    // kept stays for the next push to go on with; any other is aborted, as
    // it holds storage. Ignoring the abort's failure on purpose: the next
    // push aborts the uploads under the prefix that it cannot resume.
    if (!upload_id_.empty() && !completed_ && !resumable_) {
      (void)client_.abort_multipart_upload(run_context::with_timeout(std::chrono::seconds(30)),
                                           request_.key, upload_id_);
      if (request_.states) request_.states->remove(request_.key);
    }
  }

  // Goes on with the upload of `state`, whose parts on the server are
  // `parts`: those that match what is sent again are kept.
  void resume(const upload_state& state, const std::vector<s3_part_entry>& parts) {
    upload_id_ = state.upload_id;
    resumable_ = true;
    for (const s3_part_entry& p : parts) on_server_[p.number] = p;
  }

  // The content is not the one sealed: the upload must never complete,
  // now or later.
  void discard() { resumable_ = false; }
  part_sender(const part_sender&) = delete;
  part_sender& operator=(const part_sender&) = delete;

  status take(std::string_view ciphertext) {
    digest_.update(ciphertext);
    total_ += ciphertext.size();
    while (!ciphertext.empty()) {
      std::string& filling = slots_[filling_].data;
      const std::size_t take = std::min(ciphertext.size(), part_bytes_ - filling.size());
      filling.append(ciphertext.substr(0, take));
      ciphertext.remove_prefix(take);
      if (filling.size() == part_bytes_) RETURN_IF_ERROR(send_part());
    }
    return {};
  }

  status finish(upload_receipt* receipt) {
    receipt->ciphertext_bytes = total_;
    receipt->ciphertext_sha256 = digest_.hex();
    if (receipt->ciphertext_sha256.empty()) return status::error("digest failed");
    if (upload_id_.empty()) {
      const s3_result<s3_put_result> put = with_retries(ctx_, [&] {
        return client_.put_object(ctx_, request_.key, s3_payload::of(slots_[filling_].data),
                                  request_.lock);
      });
      if (!put.ok()) return put.status.to_status();
      // The ETag of a single PUT is the body's MD5; the one computed here is
      // what the HEAD must show.
      receipt->etag = md5_hex(slots_[filling_].data);
      if (put.value.etag != receipt->etag) {
        return status::error("server's ETag differs from the body sent");
      }
      receipt->version_id = put.value.version_id;
      receipt->parts = 0;
      return {};
    }
    if (!slots_[filling_].data.empty() || parts_.empty()) RETURN_IF_ERROR(send_part());
    for (slot& s : slots_) RETURN_IF_ERROR(wait_for(s));
    if (ctx_.done()) return status::error("push stopped");
    const s3_result<s3_put_result> done = with_retries(ctx_, [&] {
      return client_.complete_multipart_upload(ctx_, request_.key, upload_id_, parts_);
    });
    if (!done.ok()) return done.status.to_status();
    completed_ = true;
    if (request_.states) request_.states->remove(request_.key);
    std::vector<std::string> md5s;
    for (const s3_part_entry& part : parts_) md5s.push_back(part.etag);
    receipt->etag = multipart_etag(md5s);
    receipt->version_id = done.value.version_id;
    receipt->parts = static_cast<int>(parts_.size());
    receipt->parts_kept = parts_kept_;
    // The lock headers of a multipart start do not hold on every server, so
    // the completed version is locked by its own request.
    const s3_status locked = with_retries(ctx_, [&] {
      return client_.put_object_retention(ctx_, request_.key, receipt->version_id, request_.lock);
    });
    return locked.to_status();
  }

  // The keys of the stream, kept for a resume once the upload starts.
  age_stream_keys* keys() { return &keys_; }

 private:
  struct slot {
    std::unique_ptr<s3_client> client;  // made on first use
    std::string data;
    std::future<status> sending;
  };

  // Waits for the part in `s`, if any, and fails with its failure.
  status wait_for(slot& s) {
    if (!s.sending.valid()) return {};
    return s.sending.get();
  }

  // Starts the multipart upload and keeps what a resume needs; an upload
  // whose keys could not be kept is aborted with the failure.
  status start_upload() {
    const s3_result<std::string> started = with_retries(
        ctx_, [&] { return client_.create_multipart_upload(ctx_, request_.key, request_.lock); });
    if (!started.ok()) return started.status.to_status();
    upload_id_ = started.value;
    if (!request_.states) return {};
    upload_state state;
    state.key = request_.key;
    state.upload_id = upload_id_;
    state.part_bytes = part_bytes_;
    state.plaintext_sha256 = request_.plaintext_sha256;
    state.recipients = request_.recipients_text;
    state.started = request_.now;
    state.keys = keys_;
    const status saved = request_.states->save(state);
    if (!saved.ok()) return status::error("upload state not kept: " + saved.message());
    resumable_ = true;
    return {};
  }

  // Sends the part in the filling slot, then waits for the oldest part's
  // slot to fill it next: at most parts_in_flight parts are in memory, the
  // one filling among them.
  status send_part() {
    if (upload_id_.empty()) RETURN_IF_ERROR(start_upload());
    slot& s = slots_[filling_];
    filling_ = (filling_ + 1) % slots_.size();
    const int number = static_cast<int>(parts_.size()) + 1;
    const std::size_t bytes = s.data.size();
    std::string etag = md5_hex(s.data);
    parts_.push_back({.number = number, .size = bytes, .etag = etag});
    const status sent = start_sending(s, number, etag);
    slot& next = slots_[filling_];
    const status waited = wait_for(next);
    next.data.clear();
    next.data.reserve(part_bytes_);
    RETURN_IF_ERROR(sent);
    return waited;
  }

  status start_sending(slot& s, int number, const std::string& etag) {
    const std::size_t bytes = s.data.size();
    // A part that the server holds with this size and MD5 is this part: the
    // stream is the same under the same keys.
    if (const auto it = on_server_.find(number);
        it != on_server_.end() && it->second.size == bytes && it->second.etag == etag) {
      ++parts_kept_;
      return {};
    }
    if (!s.client) s.client = std::make_unique<s3_client>(*request_.part_options);
    // The thread reads its slot, the key and the upload id, none of which
    // changes while it runs.
    s.sending = std::async(std::launch::async, [this, &s, number, etag]() -> status {
      const s3_payload payload = s3_payload::of(s.data);
      const s3_result<std::string> sent = with_retries(ctx_, [&] {
        return s.client->upload_part(ctx_, request_.key, upload_id_, number, payload);
      });
      if (!sent.ok()) return sent.status.to_status();
      if (sent.value != etag) {
        return status::error("server's ETag differs from the part sent");
      }
      return {};
    });
    return {};
  }

  s3_client& client_;
  const run_context& ctx_;
  const upload_request& request_;
  const std::size_t part_bytes_;
  running_digest digest_;
  age_stream_keys keys_;
  std::size_t filling_ = 0;  // the slot that the ciphertext fills
  std::uint64_t total_ = 0;
  std::string upload_id_;
  std::vector<s3_part_entry> parts_;  // every part handed to a slot, in order
  std::vector<slot> slots_;
  // A resumed upload's parts on the server, by number.
  std::map<int, s3_part_entry> on_server_;
  int parts_kept_ = 0;
  bool completed_ = false;
  bool resumable_ = false;
};

}  // namespace

status upload_archive(s3_client& client, const run_context& ctx, const upload_request& request,
                      upload_receipt* receipt) {
  part_sender sender(client, ctx, request,
                     request.resume ? request.resume->part_bytes : request.part_bytes);
  age_encryptor encryptor([&sender](std::string_view bytes) { return sender.take(bytes); });
  if (request.resume) {
    const s3_result<std::vector<s3_part_entry>> parts = with_retries(
        ctx, [&] { return client.list_parts(ctx, request.key, request.resume->upload_id); });
    if (!parts.ok()) return parts.status.to_status();
    sender.resume(*request.resume, parts.value);
    RETURN_IF_ERROR(encryptor.resume(request.resume->keys));
  } else {
    RETURN_IF_ERROR(encryptor.start(*request.recipients, sender.keys()));
  }
  running_digest plaintext(EVP_sha256());
  unsigned long long read_total = 0;
  std::string chunk(read_bytes, '\0');
  for (;;) {
    if (ctx.done()) return status::error("push stopped");
    const ssize_t n = read(request.content_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(errno);
    }
    if (n == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    plaintext.update(piece);
    read_total += piece.size();
    // Past the sidecar's size the content is not the one sealed; stop before
    // sending more.
    if (read_total > request.plaintext_bytes) break;
    RETURN_IF_ERROR(encryptor.write(piece));
  }
  if (read_total != request.plaintext_bytes || plaintext.hex() != request.plaintext_sha256) {
    sender.discard();
    return status::error("archive differs from its sidecar");
  }
  RETURN_IF_ERROR(encryptor.finish());
  return sender.finish(receipt);
}

status verify_upload(s3_client& client, const run_context& ctx, const std::string& key,
                     const upload_receipt& receipt, const s3_object_lock& lock) {
  const s3_result<s3_object_info> head = client.head_object(ctx, key, receipt.version_id);
  if (!head.ok()) return head.status.to_status();
  if (head.value.size != receipt.ciphertext_bytes) {
    return status::error("uploaded object's size differs from what was sent");
  }
  if (receipt.etag.empty() || head.value.etag != receipt.etag) {
    return status::error("uploaded object's ETag differs from what was sent");
  }
  if (!receipt.version_id.empty() && head.value.version_id != receipt.version_id) {
    return status::error("uploaded object is not the version sent");
  }
  if (head.value.lock.mode != s3_lock_mode::compliance ||
      head.value.lock.retain_until < lock.retain_until) {
    return status::error("uploaded object is not locked in compliance mode");
  }
  return {};
}
