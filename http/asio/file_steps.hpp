#pragma once
// How a long file leaves a worker: in steps, each of which stops where the
// socket is left holding whole segments.
#include <cstdint>

namespace tarnwick::http {

// How a file leaves a worker thread: in steps of about one segment of the
// loopback interface, each followed by a turn for the loop's other
// connections. A socket that takes bytes as fast as they come (a local
// client) would otherwise hold the loop for the whole file. Short steps
// also keep the bytes flowing: while the loop is elsewhere, the reader's
// acknowledgements are taken in on the reader's own core instead of being
// queued for the sender to take in once its call is done. Measured here,
// alternating: a 256 MiB file to one local reader at 4.3 GB/s in steps of
// 64 KiB, 3.8 in steps of 128 KiB and 3.2 in steps of 512 KiB; 1 MiB files
// to 64 readers at 11,200 answers a second against 10,300 with a first step
// of the whole MiB. The page cache is looked at, and the client looked for,
// once per look: before the first step, and then whenever a step would go
// past the bytes of the latest look.
inline constexpr std::uint64_t file_step = 64 * 1024;
inline constexpr std::uint64_t file_look = 1024 * 1024;

/// The length of a step that is not the body's last: `step` shortened so
/// that it ends on a boundary of segments of `segment` bytes, counted from
/// the `held` bytes that the socket holds unsent before it (a head that
/// waits for the body). Connections do not wait to fill segments, so what a
/// call leaves over a boundary goes out at once as a short segment of its
/// own; after every step of a long file those cost both ends a packet each,
/// and a local reader took the file at two thirds of the rate. `step` stays
/// as it is where no boundary lies within it, or the segment is unknown (0).
constexpr std::uint64_t step_to_segment_end(std::uint64_t step, std::uint64_t segment,
                                            std::uint64_t held) {
    if (segment == 0) return step;
    held %= segment;
    const std::uint64_t end = (held + step) / segment * segment;
    return end > held ? end - held : step;
}

}  // namespace tarnwick::http
