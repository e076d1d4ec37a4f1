#include "archive_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>

#include "running_digest.h"

namespace {

std::string md5_hex(std::string_view data) {
  running_digest md5(EVP_md5());
  md5.update(data);
  return md5.hex();
}

// Read size for the archive: the encryptor's chunk.
constexpr std::size_t read_bytes = age_chunk_bytes;

// The ciphertext of one upload as it leaves the encryptor: gathered into a
// part; each full part is handed to a slot that sends it on a thread and a
// client of its own, while the next part fills. With every slot busy, the
// oldest part is waited for first. The multipart upload is started on the
// first full part.
class part_sender {
 public:
  part_sender(s3_client& client, const run_context& ctx, const upload_request& request)
      : client_(client), ctx_(ctx), request_(request), digest_(EVP_sha256()) {
    buffer_.reserve(request.part_bytes + age_chunk_bytes + age_tag_bytes);
    slots_.resize(static_cast<std::size_t>(std::max(1, request.parts_in_flight)));
  }
  ~part_sender() {
    // Every part's thread ends before its buffer and client go.
    for (slot& s : slots_) {
      if (s.sending.valid()) (void)s.sending.get();
    }
    // An upload that did not complete is aborted: it holds storage and is
    // never a copy. Ignoring the abort's failure on purpose: the next push
    // aborts the uploads that it finds under the prefix.
    if (!upload_id_.empty() && !completed_) {
      (void)client_.abort_multipart_upload(run_context::with_timeout(std::chrono::seconds(30)),
                                           request_.key, upload_id_);
    }
  }
  part_sender(const part_sender&) = delete;
  part_sender& operator=(const part_sender&) = delete;

  status take(std::string_view ciphertext) {
    digest_.update(ciphertext);
    total_ += ciphertext.size();
    buffer_.append(ciphertext);
    if (buffer_.size() >= request_.part_bytes) return send_part(request_.part_bytes);
    return {};
  }

  status finish(upload_receipt* receipt) {
    receipt->ciphertext_bytes = total_;
    receipt->ciphertext_sha256 = digest_.hex();
    if (receipt->ciphertext_sha256.empty()) return status::error("digest failed");
    if (upload_id_.empty()) {
      const s3_result<s3_put_result> put =
          client_.put_object(ctx_, request_.key, s3_payload::of(buffer_), request_.lock);
      if (!put.ok()) return put.status.to_status();
      // The ETag of a single PUT is the body's MD5; the one computed here is
      // what the HEAD must show.
      receipt->etag = md5_hex(buffer_);
      if (put.value.etag != receipt->etag) {
        return status::error("server's ETag differs from the body sent");
      }
      receipt->version_id = put.value.version_id;
      receipt->parts = 0;
      return {};
    }
    if (!buffer_.empty()) RETURN_IF_ERROR(send_part(buffer_.size()));
    for (slot& s : slots_) RETURN_IF_ERROR(wait_for(s));
    const s3_result<s3_put_result> done =
        client_.complete_multipart_upload(ctx_, request_.key, upload_id_, parts_);
    if (!done.ok()) return done.status.to_status();
    completed_ = true;
    std::vector<std::string> md5s;
    for (const s3_part_entry& part : parts_) md5s.push_back(part.etag);
    receipt->etag = multipart_etag(md5s);
    receipt->version_id = done.value.version_id;
    receipt->parts = static_cast<int>(parts_.size());
    // The lock headers of a multipart start do not hold on every server, so
    // the completed version is locked by its own request.
    const s3_status locked =
        client_.put_object_retention(ctx_, request_.key, receipt->version_id, request_.lock);
    return locked.to_status();
  }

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

  status send_part(std::size_t bytes) {
    if (upload_id_.empty()) {
      const s3_result<std::string> started =
          client_.create_multipart_upload(ctx_, request_.key, request_.lock);
      if (!started.ok()) return started.status.to_status();
      upload_id_ = started.value;
    }
    slot& s = slots_[parts_.size() % slots_.size()];
    RETURN_IF_ERROR(wait_for(s));
    if (!s.client) s.client = std::make_unique<s3_client>(*request_.part_options);
    const int number = static_cast<int>(parts_.size()) + 1;
    s.data.assign(buffer_, 0, bytes);
    buffer_.erase(0, bytes);
    std::string etag = md5_hex(s.data);
    parts_.push_back({.number = number, .size = bytes, .etag = etag});
    // The thread reads its slot, the key and the upload id, none of which
    // changes while it runs.
    s.sending = std::async(std::launch::async, [this, &s, number, etag]() -> status {
      const s3_payload payload = s3_payload::of(s.data);
      const s3_result<std::string> sent =
          s.client->upload_part(ctx_, request_.key, upload_id_, number, payload);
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
  running_digest digest_;
  std::string buffer_;
  std::uint64_t total_ = 0;
  std::string upload_id_;
  std::vector<s3_part_entry> parts_;  // every part handed to a slot, in order
  std::vector<slot> slots_;
  bool completed_ = false;
};

}  // namespace

status upload_archive(s3_client& client, const run_context& ctx, const upload_request& request,
                      upload_receipt* receipt) {
  part_sender sender(client, ctx, request);
  age_encryptor encryptor([&sender](std::string_view bytes) { return sender.take(bytes); });
  RETURN_IF_ERROR(encryptor.start(*request.recipients));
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
