// The per-connection registry of transfers: ids, routing, cancels and rows.

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.hpp"
#include "transfer/internal.hpp"

namespace vnc_engine::transfer {

namespace fc = rfb_protocol::filecopy;

// Keeps one connection's file transfers, giving each an id and handing its messages to the job
// that does the work. route() passes a server message to a download through deliver() or to an
// upload through its inbound queue, and the jobs answer through the shared output_ queue.
// next_chunk() drains that queue, giving bytes to the caller and feeding rows to on_status(),
// which drops finished transfers from the maps. The maps, rows_ and outgoing_ have no lock, so
// calls on one manager must not overlap; what is shared with jobs is the queues, the cancel flags
// and the atomic backlog.
struct TransferManager::Link {
    std::shared_ptr<detail::InboundQueue> inbound;
    std::shared_ptr<std::atomic<bool>> cancel;
    ~Link() {
        if (inbound) inbound->close_sender();
    }
};

TransferManager::TransferManager(BlockingSpawner spawner, TransferOptions options)
    : spawner_(std::move(spawner)),
      options_(options),
      output_(std::make_shared<detail::OutputQueue>(options.output_capacity)),
      backlog_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      cleanup_(std::make_shared<detail::CleanUpBacklog>()) {}

TransferManager::~TransferManager() {
    // The flags are set before links_.clear() closes the inbound queues, so a job that notices its
    // queue closing can already see that it was cancelled.
    for (auto& [id, link] : links_) link->cancel->store(true, std::memory_order_release);
    links_.clear();
    output_->close();
    // Their jobs remove what they had begun (or this does, with no pool).
    auto downloads = std::move(receivers_);
    // Each download gets a discard with no command and no payload. Handled inline, a discard
    // yields no answer, so no row or message is produced during destruction.
    for (auto& [id, download] : downloads) deliver(id, download, 0, {}, true);
}

// The backlog is the total charge of messages queued or being handled for all downloads of this
// manager. It counts as full above the high mark, and the jobs wake the output queue when it falls
// to the low mark; the gap between the marks keeps reading from stopping and starting on every
// message.
bool TransferManager::receive_backlogged() const noexcept {
    return backlog_->load(std::memory_order_acquire) > detail::kDownloadBacklogHigh;
}

// Hands one message, or a discard, to a download. With a pool the answer comes back later through
// output_; without one it is applied before this returns, which can erase the entry from
// receivers_, so the caller must hold its own reference to the download.
void TransferManager::deliver(std::uint32_t transfer_id,
                              const std::shared_ptr<detail::Download>& download,
                              std::uint16_t command, ByteSpan payload, bool discard) {
    // The payload is copied because a job may read it long after the caller's buffer has been
    // reused.
    detail::Download::Message message{command, Bytes(payload.begin(), payload.end()), discard};
    if (!spawner_) {
        // No pool (tests): the work is done here, and its answer taken at once.
        auto received = download->handle(std::move(message));
        if (!received) return;
        if (received->finished) {
            receivers_.erase(transfer_id);
            // A failure found on this side is answered with a cancel; an ending the host announced
            // itself, or a finished download, is not.
            if (received->tell_host)
                outgoing_.push_back(fc::encode_apple_file_copy_cancel(transfer_id));
        }
        if (received->status) on_status(std::move(*received->status));
        return;
    }
    // push() returns true only when no job is running for this download, so there is at most one
    // job per download and its messages are handled in order.
    if (!download->push(std::move(message))) return;  // its job takes it
    // The pool is gone (shutting down): the work is done here.
    if (!spawner_([download] { download->run(); })) download->run();
}

void TransferManager::set_output_ready(std::function<void()> hook) {
    output_->set_ready(std::move(hook));
}

void TransferManager::route(std::uint32_t transfer_id, std::uint16_t command, ByteSpan payload) {
    if (auto it = receivers_.find(transfer_id); it != receivers_.end()) {
        // A copy of the shared pointer, not a reference into the map: deliver() may erase this
        // entry while the download is still in use.
        const auto download = it->second;
        deliver(transfer_id, download, command, payload);
        return;
    }
    if (auto it = links_.find(transfer_id); it != links_.end()) {
        detail::Inbound in{
            detail::Inbound::Message{command, Bytes(payload.begin(), payload.end())}};
        // The offer does not wait for room. A full queue cancels the upload, since dropping one of
        // the server's answers would leave its job with a gap; a closed one means the job takes no
        // more, so the link goes and later messages reach the debug line below.
        switch (it->second->inbound->offer(std::move(in))) {
            case detail::OfferResult::Queued:
                return;
            case detail::OfferResult::Full:
                logging::warn(kTarget, "file send fell behind the server's answers; cancelled",
                              logging::field("session_id", transfer_id));
                cancel(transfer_id);
                return;
            case detail::OfferResult::Closed:
                links_.erase(it);
                return;
        }
        return;
    }
    logging::debug(kTarget, "file-copy message for no open session",
                   logging::field("session_id", transfer_id), logging::field("command", command));
}

void TransferManager::receive_files(const std::vector<std::string>& remote_paths,
                                    const std::filesystem::path& destination,
                                    bool refuse_existing) {
    for (const auto& remote : remote_paths) {
        // Uploads and downloads draw from the same counter, so an id names one transfer whichever
        // map holds it, and on_status() can look rows up by id alone.
        const std::uint32_t id = next_id_++;
        logging::info(kTarget, "file transfer started", logging::field("session_id", id),
                      logging::field("direction", to_string(TransferDirection::FromServer)),
                      logging::field("remote", remote),
                      logging::field("local_folder", destination.native()));
        auto receiver = std::make_unique<detail::Receiver>(destination, remote, id, refuse_existing,
                                                           options_.progress_step,
                                                           options_.max_download_entries);
        auto request = receiver->start();
        // A download that cannot start still gets a failed row and uses up its id, but is never
        // entered in receivers_. The loop goes on, so one bad path does not hold back the rest.
        if (!request) {
            request.error().log(id, TransferDirection::FromServer, remote);
            on_status(receiver->row(TransferState::failed(request.error().code)));
            continue;
        }
        on_status(receiver->row(TransferState::starting()));
        outgoing_.push_back(std::move(request).value());
        receivers_[id] =
            std::make_shared<detail::Download>(std::move(receiver), output_, backlog_, cleanup_);
    }
}

void TransferManager::send_files(DroppedFiles& dropped, std::string_view remote_folder) {
    // Only what the user actually dropped, and only once.
    for (const auto& path : dropped.take()) {
        if (path.empty()) continue;
        start_upload(path, remote_folder);
    }
}

void TransferManager::start_upload(const std::filesystem::path& path,
                                   std::string_view remote_folder) {
    const std::uint32_t id = next_id_++;
    auto link = std::make_unique<Link>();
    link->inbound = std::make_shared<detail::InboundQueue>(options_.inbound_capacity);
    link->cancel = std::make_shared<std::atomic<bool>>(false);
    logging::info(kTarget, "file transfer started", logging::field("session_id", id),
                  logging::field("direction", to_string(TransferDirection::ToServer)),
                  logging::field("local", path.native()),
                  logging::field("remote_folder", remote_folder));
    auto job = std::make_shared<detail::UploadJob>();
    job->id = id;
    job->local = path;
    job->remote_folder = std::string(remote_folder);
    job->output = output_;
    job->inbound = link->inbound;
    job->cancel = link->cancel;
    job->options = options_;
    // The link is registered before the job is posted, so messages and cancels for this id find it
    // from the job's first moment. The job shares the queue and the flag with the link, so both
    // outlive an erased entry.
    links_[id] = std::move(link);
    const bool started = spawner_ && spawner_([job] { detail::transmitter_main(std::move(*job)); });
    // An empty spawner ends here too: an upload has no inline mode, unlike a download.
    if (!started) {
        // The pool is gone (shutting down): the upload never begins.
        links_.erase(id);
        on_status(TransferStatus{detail::utf8_lossy(detail::last_component(path.native())),
                                 TransferState::failed(kCodeProtocol), 0, 0, id,
                                 TransferDirection::ToServer});
    }
}

void TransferManager::cancel(std::uint32_t transfer_id) {
    if (auto it = receivers_.find(transfer_id); it != receivers_.end()) {
        logging::debug(kTarget, "cancelling a receive", logging::field("session_id", transfer_id));
        // The download is taken out of the map before the discard, so later messages for this id
        // no longer reach it. The host's cancel and the row are made here because a discarded
        // download reports nothing itself.
        auto download = std::move(it->second);
        receivers_.erase(it);
        deliver(transfer_id, download, 0, {}, true);
        outgoing_.push_back(fc::encode_apple_file_copy_cancel(transfer_id));
        // The row as last reported: the download's own counts belong to its job.
        auto row = std::find_if(rows_.begin(), rows_.end(), [&](const TransferStatus& r) {
            return r.transfer_id == transfer_id && r.direction == TransferDirection::FromServer;
        });
        TransferStatus status = row != rows_.end() ? *row : TransferStatus{};
        status.transfer_id = transfer_id;
        status.direction = TransferDirection::FromServer;
        status.state = TransferState::cancelled();
        on_status(std::move(status));
        return;
    }
    if (auto it = links_.find(transfer_id); it != links_.end()) {
        // The flag is what cancels; the Wake is for a job waiting on its queue, and told is false
        // if that queue was full or closed. The link and the row stay as they are until the job's
        // final status passes through on_status().
        it->second->cancel->store(true, std::memory_order_release);
        const bool told = it->second->inbound->offer(detail::Inbound{detail::Inbound::Wake{}}) ==
                          detail::OfferResult::Queued;
        logging::debug(kTarget, "cancelling a send: its flag is set",
                       logging::field("session_id", transfer_id), logging::field("told", told));
        return;
    }
    logging::warn(kTarget, "a cancel names no transfer in flight",
                  logging::field("session_id", transfer_id));
}

void TransferManager::cancel_all() {
    auto downloads = std::move(receivers_);
    receivers_.clear();
    // Here the downloads are dropped without a cancel message to the host, and messages still
    // queued in outgoing_ are thrown away as well. With receivers_ empty, each cancel() below
    // takes the upload branch.
    for (auto& [id, download] : downloads) deliver(id, download, 0, {}, true);
    outgoing_.clear();
    std::vector<std::uint32_t> ids;
    for (const auto& [id, link] : links_) ids.push_back(id);
    for (auto id : ids) cancel(id);
}

void TransferManager::on_status(TransferStatus status) {
    // Read now because status is moved into rows_ further down.
    const bool final = status.state.is_final();
    auto row = std::find_if(rows_.begin(), rows_.end(), [&](const TransferStatus& r) {
        return r.transfer_id == status.transfer_id;
    });
    // A download's job may still report what it did before it was given up:
    // the row keeps the ending it was given.
    if (status.direction == TransferDirection::FromServer && row != rows_.end() &&
        row->state.is_final())
        return;
    rows_changed_ = true;
    if (final) {
        links_.erase(status.transfer_id);
        if (status.direction == TransferDirection::FromServer) receivers_.erase(status.transfer_id);
    }
    // The ending is logged on the first final status only; a second one for an upload replaces the
    // row without another log line.
    if (final && (row == rows_.end() || !row->state.is_final())) {
        const auto& s = status.state;
        const char* outcome = s.kind == TransferState::Kind::Done        ? "done"
                              : s.kind == TransferState::Kind::Cancelled ? "cancelled"
                                                                         : "failed";
        const std::string landed = s.landed ? s.landed->string() : std::string();
        if (s.kind == TransferState::Kind::Failed) {
            logging::info(
                kTarget, "file transfer ended", logging::field("session_id", status.transfer_id),
                logging::field("direction", to_string(status.direction)),
                logging::field("name", status.name),
                logging::field("outcome", std::string_view(outcome)),
                logging::field("code", s.code), logging::field("bytes_done", status.bytes_done),
                logging::field("total_bytes", status.total_bytes));
        } else {
            logging::info(kTarget, "file transfer ended",
                          logging::field("session_id", status.transfer_id),
                          logging::field("direction", to_string(status.direction)),
                          logging::field("name", status.name),
                          logging::field("outcome", std::string_view(outcome)),
                          logging::field("bytes_done", status.bytes_done),
                          logging::field("total_bytes", status.total_bytes),
                          logging::field("landed", landed));
        }
    }
    if (row != rows_.end()) {
        *row = std::move(status);
    } else {
        rows_.push_back(std::move(status));
    }
    const auto finished = std::count_if(rows_.begin(), rows_.end(),
                                        [](const TransferStatus& r) { return r.state.is_final(); });
    // At most 64 finished rows are kept, and rows still in flight are never dropped. A call adds
    // at most one finished row, so on the 65th a single erase is enough; the row that goes is the
    // first finished one in order of first report, not of ending.
    if (finished > 64) {
        auto first = std::find_if(rows_.begin(), rows_.end(),
                                  [](const TransferStatus& r) { return r.state.is_final(); });
        rows_.erase(first);
    }
}

std::optional<Bytes> TransferManager::take_outgoing() {
    if (outgoing_.empty()) return std::nullopt;
    Bytes out = std::move(outgoing_.front());
    outgoing_.pop_front();
    return out;
}

std::optional<TaskOutput> TransferManager::try_recv_output() {
    return output_->try_recv();
}

// The manager's own messages go before anything the jobs have sent. Statuses met on the way are
// applied to the rows and the loop goes on, so an empty result means both queues were empty, not
// that nothing changed.
std::optional<Bytes> TransferManager::next_chunk() {
    if (auto queued = take_outgoing()) return queued;
    while (auto output = try_recv_output()) {
        if (auto* message = std::get_if<Bytes>(&output->value)) return std::move(*message);
        on_status(std::get<TransferStatus>(std::move(output->value)));
    }
    return std::nullopt;
}

}  // namespace vnc_engine::transfer
