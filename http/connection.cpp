#include "http/connection.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "http/date.hpp"

namespace tarnwick::http {
namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

bool ReceiveBuffer::grow(std::size_t n, std::size_t keep) {
    if (n <= size_) return true;
    const std::size_t more = charge_for(n) - charge_for(size_);
    if (more > 0 && budget_ != nullptr && !budget_->try_take(more)) return false;
    resize(n, keep);
    return true;
}

void ReceiveBuffer::grow_beyond_budget(std::size_t n, std::size_t keep) {
    if (budget_ != nullptr && n > free_size) budget_->take(charge_for(n) - charge_for(size_));
    resize(n, keep);
}

// The charge for `n` bytes has been made.
void ReceiveBuffer::resize(std::size_t n, std::size_t keep) {
    std::unique_ptr<char[]> bigger(new char[n]);
    if (keep > 0) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    size_ = n;
}

Connection::Connection() = default;

void Connection::renew(Version peer_version, HeadBudget* head_budget) {
    ReceiveBuffer rbuf = std::move(rbuf_);
    std::unique_ptr<RequestParser> parser = std::move(parser_);
    std::string head = std::move(head_buf_);
    std::vector<Segment> out = std::move(out_);
    // Made anew where it stands: as sure as assigning a new connection to
    // leave nothing of this one behind, and cheaper, as no member is
    // assigned from another and no temporary is destroyed.
    std::destroy_at(this);
    std::construct_at(this, peer_version, head_budget);
    // A buffer of the usual size holds no charge, so it may change budgets.
    if (rbuf.size() == read_size) {
        rbuf.set_budget(head_budget);
        rbuf_ = std::move(rbuf);
    }
    if (parser) {
        parser->reset();
        parser_ = std::move(parser);
    }
    if (head.capacity() <= max_kept_head) {
        head.clear();
        head_buf_ = std::move(head);
    }
    if (out.capacity() <= max_kept_segments) {
        out.clear();
        out_ = std::move(out);
    }
}

bool Connection::idle() const noexcept {
    return read_state_ == ReadState::awaiting_head &&
           write_state_ == WriteState::awaiting_response && !handling_ && buffered() == 0 &&
           pending_input_.empty();
}

// The order of the steps is the priority between them: parse or read a head, drain an unread body,
// fetch body data, write, and only then close or begin the next exchange.
Connection::Next Connection::next() {
    for (;;) {
        if (ended_) return Next::end;
        if (handling_) return Next::handle;

        // Read step.
        if (read_state_ == ReadState::awaiting_head &&
            write_state_ == WriteState::awaiting_response && !closing_) {
            read_head();
            if (ended_) return Next::end;
            if (handling_) return Next::handle;
            // The buffered bytes hold no complete head yet, or there are none.
            if (!closing_) return Next::read;
        }
        if (draining_) return Next::drain;

        // Write step.
        if (write_state_ == WriteState::writing_body && stream_) {
            // File bytes do not pass through out_, so the head queued there has to be written
            // before the first of them is sent.
            if (file_mode_) {
                if (out_.empty()) return Next::send_file;
            } else if (body_room() && (out_.empty() || head_waits_for_chunk_)) {
                // With output waiting, a chunk is fetched first only while the head still waits
                // for one, so that both can go out in a single write.
                return Next::body_chunk;
            }
        }

        // Flush step.
        if (!out_.empty()) return Next::write;

        // Tested after the flush, so that what was queued before a body failure still reaches the
        // client.
        if (end_after_flush_) {
            ended_ = true;
            return Next::end;
        }
        if (closing_) return Next::close;
        if (write_state_ == WriteState::closed) {
            closing_ = true;
            return Next::close;
        }
        if (write_state_ == WriteState::response_done) {
            // Reuse needs a request body consumed to its end; otherwise its remaining bytes would
            // be parsed as a request head.
            if (read_state_ == ReadState::request_done && keep_alive_ == KeepAlive::busy) {
                finish_exchange();
                // Goes round again instead of asking for a read, as the next request may already
                // lie in the buffer.
                continue;
            }
            closing_ = true;
            return Next::close;
        }
        // Not reached: every state above has a step. Ending the connection
        // is the safe answer should one be missed.
        ended_ = true;
        return Next::end;
    }
}

// -- reading ------------------------------------------------------------------

void Connection::compact() {
    // While a request is alive its views point into this buffer, and moving the bytes would change
    // what they show.
    if (request_alive_ || rpos_ == 0) return;
    if (rpos_ != rend_) std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
}

// The size of receive buffer that the next read needs. The buffer grows only
// once little room is left: grown for every read instead, a head that
// arrives a few bytes at a time would be copied whole for each of them.
std::size_t Connection::wanted_buffer() {
    compact();
    if (rbuf_.size() - rend_ >= min_read_space) return rbuf_.size();
    std::size_t want = read_size;
    // Grow with the traffic: a head that does not fit is read in larger
    // pieces, without buffering much more than the limit of head bytes.
    if (buffered() >= read_size && buffered() < max_buffered_head) {
        want = std::max(read_size, std::min(buffered(), max_buffered_head - buffered()));
    }
    return rend_ + want;
}

std::span<char> Connection::read_space() {
    // An unfinished head has had its room charged by read_head() already;
    // other reads take what they need.
    rbuf_.grow_anyway(wanted_buffer(), rend_);
    return {rbuf_.data() + rend_, rbuf_.size() - rend_};
}

void Connection::on_read(std::size_t n) {
    rend_ += n;
    if (draining_) drain_body();
}

// A probe reads ahead while the server is busy with a request, mainly to notice that the client
// has gone. It is allowed only when no unread input is held, so after one that brought bytes no
// other follows until these are used.
bool Connection::may_probe_read() const noexcept {
    return (handling_ || write_state_ == WriteState::writing_body) &&
           read_state_ == ReadState::request_done && buffered() == 0 && pending_input_.empty();
}

void Connection::on_probe_read(std::string_view bytes) {
    pending_input_.append(bytes);
    if (!request_alive_) {
        // The request is gone: the bytes can join the receive buffer now.
        compact();
        if (rbuf_.size() - rend_ < pending_input_.size())
            rbuf_.grow_anyway(rend_ + pending_input_.size(), rend_);
        std::memcpy(rbuf_.data() + rend_, pending_input_.data(), pending_input_.size());
        rend_ += pending_input_.size();
        pending_input_.clear();
    }
}

void Connection::on_eof() {
    if (draining_) {
        // The discarded body cannot be completed: the connection ends after
        // the response.
        draining_ = false;
        // The response already under way is still sent; these two states then make next() close
        // instead of waiting for another request.
        read_state_ = ReadState::closed;
        keep_alive_ = KeepAlive::disabled;
        return;
    }
    if (read_state_ == ReadState::awaiting_head && !handling_) {
        // Empty lines before a request line are not a request.
        std::string_view rest(rbuf_.data() + rpos_, buffered());
        while (!rest.empty()) {
            if (rest.starts_with("\r\n")) {
                rest.remove_prefix(2);
            } else if (rest.front() == '\n') {
                rest.remove_prefix(1);
            } else {
                break;
            }
        }
        if (rest.empty()) {
            // The client closed between requests: a normal end.
            ended_ = true;
            return;
        }
        if (rest.starts_with(h2_preface)) {
            end_with({.kind = ErrorKind::parse_h2_preface});
            return;
        }
    }
    // Reached with part of a head in the buffer, and also when the client closes while its request
    // is being handled or answered.
    end_with({.kind = ErrorKind::incomplete_message});
}

void Connection::on_read_error(std::error_code ec) {
    if (draining_) {
        // Nothing more can be had without waiting, or the read failed: the
        // body stays incomplete and the connection ends after the response.
        (void)ec;
        draining_ = false;
        read_state_ = ReadState::closed;
        keep_alive_ = KeepAlive::disabled;
        return;
    }
    // Must come after the draining case, where the same codes mean that draining is to stop.
    if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again) {
        return;  // a probe found nothing
    }
    if (read_state_ == ReadState::awaiting_head && !handling_) {
        // A reset between requests is a normal end too.
        on_eof();
        if (ended_ && !error_) return;
        // Only the general error is replaced by the system's code; an HTTP/2 preface found by
        // on_eof() is the more exact reason and stays.
        if (error_ && error_->kind == ErrorKind::incomplete_message) {
            error_ = ConnectionError{.kind = ErrorKind::io, .os_error = ec};
        }
        return;
    }
    end_with({.kind = ErrorKind::io, .os_error = ec});
}

void Connection::read_head() {
    if (buffered() > 0) {
        if (!parser_) parser_ = std::make_unique<RequestParser>();
        auto status = parser_->parse(std::span<char>(rbuf_.data() + rpos_, buffered()));
        if (status == RequestParser::Status::complete) {
            const RequestHead& head = parser_->head();
            rpos_ += parser_->consumed();
            request_ = head.request;
            request_.followed = buffered() > 0;
            request_alive_ = true;
            handling_ = true;
            peer_version_ = head.request.version;
            head_request_ = head.request.method == "HEAD";
            if (keep_alive_ != KeepAlive::disabled) keep_alive_ = KeepAlive::busy;
            if (!head.keep_alive) keep_alive_ = KeepAlive::disabled;
            switch (head.framing) {
                case BodyFraming::none: read_state_ = ReadState::request_done; break;
                case BodyFraming::length:
                    body_ = BodyDecoder::with_length(head.content_length);
                    read_state_ = head.content_length == 0 ? ReadState::request_done
                                                           : ReadState::reading_body;
                    break;
                case BodyFraming::chunked:
                    body_ = BodyDecoder::chunked();
                    read_state_ = ReadState::reading_body;
                    break;
            }
            return;
        }
        if (status == RequestParser::Status::error) {
            fail_head(parser_->error());
            return;
        }
        // The room for the rest of the head, when the budget of all heads
        // has it; else the head is refused as too large for now.
        if (buffered() >= max_buffered_head || !rbuf_.grow(wanted_buffer(), rend_)) {
            fail_head(ParseError::too_large);
            return;
        }
    }
}

bool Connection::head_begun() const noexcept {
    return read_state_ == ReadState::awaiting_head && !handling_ && buffered() > 0 && parser_ &&
           parser_->begun();
}

void Connection::on_head_timeout() {
    if (read_state_ != ReadState::awaiting_head || handling_) return;
    refuse_head(408, {.kind = ErrorKind::header_timeout});
}

void Connection::fail_head(ParseError e) {
    if (std::string_view(rbuf_.data() + rpos_, buffered()).starts_with(h2_preface)) {
        end_with({.kind = ErrorKind::parse_h2_preface});
        return;
    }
    refuse_head(status_for(e), {.kind = ErrorKind::parse, .parse_error = e});
}

// Answers a head with `status` (and nothing more), then closes.
void Connection::refuse_head(std::uint16_t status, ConnectionError error) {
    read_state_ = ReadState::closed;
    keep_alive_ = KeepAlive::disabled;
    error_ = error;
    Response answer;
    answer.status = status;
    HeadContext context{.peer_version = peer_version_,
                        .keep_alive_disabled = true,
                        .head_request = false,
                        .date = current_date()};
    head_buf_.clear();
    write_response_head(answer, context, head_buf_);
    queue_head();
    write_state_ = WriteState::closed;
    closing_ = true;
}

void Connection::drain_body() {
    std::size_t used = body_->consume(std::string_view(rbuf_.data() + rpos_, buffered()));
    rpos_ += used;
    switch (body_->status()) {
        case BodyDecoder::Status::done:
            draining_ = false;
            read_state_ = ReadState::request_done;
            break;
        case BodyDecoder::Status::error:
            draining_ = false;
            read_state_ = ReadState::closed;
            keep_alive_ = KeepAlive::disabled;
            break;
        case BodyDecoder::Status::need_more: draining_ = true; break;
    }
}

// Ends at once: next() looks at ended_ first, so output still queued is not sent.
void Connection::end_with(ConnectionError e) {
    error_ = e;
    ended_ = true;
    file_mode_ = false;
    stream_.reset();
}

// Leaves rpos_ and rend_ alone, since bytes between them belong to the next request.
void Connection::finish_exchange() {
    keep_alive_ = KeepAlive::idle;
    read_state_ = ReadState::awaiting_head;
    write_state_ = WriteState::awaiting_response;
    head_request_ = false;
    body_.reset();
    if (parser_) parser_->reset();
}

// -- handling -----------------------------------------------------------------

void Connection::take_response(Response&& response) {
    handling_ = false;
    request_alive_ = false;
    if (!pending_input_.empty()) {
        std::string bytes = std::move(pending_input_);
        pending_input_.clear();
        compact();
        if (rbuf_.size() - rend_ < bytes.size()) rbuf_.grow_anyway(rend_ + bytes.size(), rend_);
        std::memcpy(rbuf_.data() + rend_, bytes.data(), bytes.size());
        rend_ += bytes.size();
    }

    if (response.failure) {
        // No byte of an answer that does not exist goes out: the client
        // sees the connection end without one, never a success.
        write_state_ = WriteState::closed;
        end_with({.kind = ErrorKind::user_body, .os_error = *response.failure});
        return;
    }

    HeadContext context{.peer_version = peer_version_,
                        .keep_alive_disabled = keep_alive_ == KeepAlive::disabled,
                        .head_request = head_request_,
                        .date = current_date()};
    head_buf_.clear();
    HeadOutcome outcome = write_response_head(response, context, head_buf_);
    if (outcome.cancelled) {
        write_state_ = WriteState::closed;
        end_with({.kind = ErrorKind::user_unexpected_header});
        return;
    }
    if (outcome.keep_alive_disabled) keep_alive_ = KeepAlive::disabled;
    last_response_ = outcome.last_response;
    framing_ = outcome.framing;
    remaining_ = outcome.length;
    const bool no_body = framing_ == Framing::length && remaining_ == 0;
    // A small body in hand joins the head: one buffer costs the kernel less
    // to send than the same bytes gathered from two. This is done before the
    // head is queued, as appending may move it.
    const bool joined = !no_body && join_small_body(response);
    queue_head();

    // The request is released: what is left of its body is consumed now, as
    // far as it can be without waiting (RFC 9112 section 9.3).
    if (read_state_ == ReadState::reading_body) drain_body();

    if (no_body || joined) {
        finish_body();
        return;
    }
    if (auto* text = std::get_if<std::string>(&response.body)) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, text->size()));
        text->resize(n);
        remaining_ -= n;
        queue_owned(std::move(*text));
        // The body is the last of the output; its hold ends once the output
        // has all been written.
        if (n > 0) body_hold_ = std::move(response.hold);
        finish_body();
    } else if (auto* bytes = std::get_if<StaticBody>(&response.body)) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes->bytes.size()));
        queue_view(bytes->bytes.substr(0, n));
        remaining_ = 0;
        // The bytes may be the hold's own.
        if (n > 0) body_hold_ = std::move(response.hold);
        finish_body();
    } else if (auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&response.body)) {
        stream_ = std::move(*stream);
        write_state_ = WriteState::writing_body;
        head_waits_for_chunk_ = true;
        file_mode_ = framing_ == Framing::length && stream_->file_descriptor() >= 0;
        file_sent_ = 0;
    } else {
        finish_body();
    }
}

// Returns false with the response unchanged when the body is a stream, is absent or is too large.
// Must run before queue_head(), whose view would miss the appended bytes.
bool Connection::join_small_body(Response& response) {
    std::string_view bytes;
    if (const auto* text = std::get_if<std::string>(&response.body)) {
        bytes = *text;
    } else if (const auto* fixed = std::get_if<StaticBody>(&response.body)) {
        bytes = fixed->bytes;
    } else {
        return false;
    }
    if (bytes.size() > max_joined_body) return false;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    head_buf_.append(bytes.data(), n);
    remaining_ -= n;
    // The hold ends, as it would with the body, once the output is written.
    if (n > 0) body_hold_ = std::move(response.hold);
    return true;
}

void Connection::on_file_sent(std::uint64_t n) {
    file_sent_ += n;
    // Bounded so that the unsigned count cannot wrap: with 100 left, 60 sent leaves 40, and a
    // report of 50 then gives 0 and finishes the body.
    remaining_ -= std::min(n, remaining_);
    if (remaining_ == 0) finish_body();
}

void Connection::finish_body() {
    stream_.reset();
    file_mode_ = false;
    head_waits_for_chunk_ = false;
    if (framing_ == Framing::chunked) queue_view(last_chunk);
    // A close-delimited body has no other end mark than the close, so the connection cannot be
    // used again.
    write_state_ = (last_response_ || framing_ == Framing::close_delimited)
                       ? WriteState::closed
                       : WriteState::response_done;
}

// Tested before a chunk is fetched, whose size is not known then, so queued_bytes_ can pass its
// limit by up to one chunk.
bool Connection::body_room() const noexcept {
    return queued_chunks_ < max_queued_chunks && queued_bytes_ < max_queued_bytes;
}

void Connection::on_body_chunk(std::string data) {
    head_waits_for_chunk_ = false;
    if (data.empty()) {
        if (framing_ == Framing::length && remaining_ > 0) {
            // The body ended before its announced length: send what there
            // is, then end the connection.
            stream_.reset();
            file_mode_ = false;
            write_state_ = WriteState::closed;
            error_ = ConnectionError{.kind = ErrorKind::user_body_write_aborted,
                                     .missing_bytes = remaining_};
            end_after_flush_ = true;
            return;
        }
        finish_body();
        return;
    }
    switch (framing_) {
        case Framing::length: {
            if (data.size() > remaining_) data.resize(static_cast<std::size_t>(remaining_));
            remaining_ -= data.size();
            queue_chunk(std::move(data));
            if (remaining_ == 0) finish_body();
            break;
        }
        case Framing::chunked: {
            std::string framed;
            framed.reserve(data.size() + 20);
            append_chunk_prefix(framed, data.size());
            framed += data;
            framed += chunk_suffix;
            queue_chunk(std::move(framed));
            break;
        }
        case Framing::close_delimited: queue_chunk(std::move(data)); break;
    }
}

void Connection::on_body_error(std::error_code ec) {
    head_waits_for_chunk_ = false;
    file_mode_ = false;
    stream_.reset();
    // finish_body() is not called, so a chunked body gets no last chunk and the client can tell
    // that it is incomplete.
    write_state_ = WriteState::closed;
    error_ = ConnectionError{.kind = ErrorKind::user_body, .os_error = ec};
    end_after_flush_ = true;
}

// -- writing ------------------------------------------------------------------

void Connection::queue_head() { queue_view(head_buf_); }

void Connection::queue_owned(std::string data) {
    // Empty segments are kept out because on_written() stops when its count reaches 0: one at the
    // end would never be removed, and next() would keep asking for a write.
    if (data.empty()) return;
    Segment s;
    s.owned = std::move(data);
    s.is_owned = true;
    out_.push_back(std::move(s));
}

void Connection::queue_chunk(std::string data) {
    if (data.empty()) return;
    ++queued_chunks_;
    queued_bytes_ += data.size();
    queue_owned(std::move(data));
    // back() is the new segment, as the empty case has returned above. The mark tells on_written()
    // to lower the chunk counters.
    out_.back().is_chunk = true;
}

// Only the view is stored. For the head this means that head_buf_ must not change until the
// segment has been written.
void Connection::queue_view(std::string_view data) {
    if (data.empty()) return;
    Segment s;
    s.view = data;
    out_.push_back(std::move(s));
}

OutputBuffer Connection::output_at(std::size_t i) const noexcept {
    std::string_view bytes = out_[out_front_ + i].bytes();
    // Only the front segment can be partly sent.
    if (i == 0) bytes.remove_prefix(out_front_sent_);
    return {bytes.data(), bytes.size()};
}

std::size_t Connection::output(std::span<OutputBuffer> out) const {
    // Fewer buffers than segments is fine: the rest is offered again after on_written().
    std::size_t count = std::min(out.size(), output_count());
    for (std::size_t i = 0; i < count; ++i) out[i] = output_at(i);
    return count;
}

// With segments of 10 and 20 bytes, a write of 15 removes the first and sets out_front_sent_ to 5,
// where the next output starts.
void Connection::on_written(std::size_t n) {
    while (n > 0 && out_front_ < out_.size()) {
        Segment& s = out_[out_front_];
        std::size_t left = s.bytes().size() - out_front_sent_;
        if (n < left) {
            out_front_sent_ += n;
            return;
        }
        n -= left;
        if (s.is_chunk) {
            --queued_chunks_;
            queued_bytes_ -= s.owned.size();
        }
        // Frees the bytes now, though the slot stays until the queue is empty; advancing an index
        // avoids shifting the segments behind it.
        s = Segment();
        ++out_front_;
        out_front_sent_ = 0;
    }
    if (out_front_ == out_.size()) {
        out_.clear();
        out_front_ = 0;
        // No segment refers to the body any more, so what keeps it alive can go.
        body_hold_.reset();
    }
}

void Connection::on_write_error(std::error_code ec) {
    // The output cannot be delivered, so it is dropped, and the hold is released after the
    // segments that may view its bytes.
    out_.clear();
    out_front_ = 0;
    out_front_sent_ = 0;
    body_hold_.reset();
    end_with({.kind = ErrorKind::body_write, .os_error = ec});
}

void Connection::on_shutdown_error(std::error_code ec) {
    end_with({.kind = ErrorKind::shutdown, .os_error = ec});
}

}  // namespace tarnwick::http
