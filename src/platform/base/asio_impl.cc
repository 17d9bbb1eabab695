// Asio is compiled once here (BOOST_ASIO_SEPARATE_COMPILATION) so that other files only parse its
// declarations; this keeps builds on small machines in minutes.

#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>

// Asio's io_uring loop prepares its cancellations and timeout removals without a tag of their
// own, and liburing leaves a ring slot's tag as the last submission in that slot set it. The
// kernel answers every submission, so each such answer came back tagged as an older operation:
// as the completion of another socket's read or write still under way (one that had sent or
// received nothing ended early, or a later one took its result), or of one already closed. On
// a busy server that ended kept-alive connections and lost the answers of closed ones. The
// definitions below take the place of liburing's for Asio's code alone.
//
// A cancellation's answer is of no use to the loop: it goes untagged, and the loop drops it.
static inline void tovrane_io_uring_prep_cancel(io_uring_sqe* sqe, void* target, int flags) {
  io_uring_prep_cancel(sqe, target, flags);
  io_uring_sqe_set_data(sqe, nullptr);
}

// A timeout removal is tagged as the timeout it removes: the loop counts the answers of its own
// short timeout by that tag before it returns (its other use tags it anew).
static inline void tovrane_io_uring_prep_timeout_remove(io_uring_sqe* sqe, __u64 target,
                                                        unsigned flags) {
  io_uring_prep_timeout_remove(sqe, target, flags);
  io_uring_sqe_set_data64(sqe, target);
}

#define io_uring_prep_cancel tovrane_io_uring_prep_cancel
#define io_uring_prep_timeout_remove tovrane_io_uring_prep_timeout_remove
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING)
#undef io_uring_prep_cancel
#undef io_uring_prep_timeout_remove
#endif
