// The lock of a repository's commits (a part of repository.cpp, the only file that includes
// it): the lock file `commits/.lock` of the local directory and, over a store that writes
// conditionally, a lease on the store's lock object that its holder renews while it writes.
#pragma once

#include "support/files.h"
#include "support/transfer.h"
#include "support/velora.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace velora {

/// "<host>:<pid>": the writer a lock names.
inline std::string this_writer() {
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(::getpid());
}

/// The repository's name, for messages.
inline std::string name_of(nb::handle self) {
    return nb::cast<std::string>(nb::str(self.attr("name")));
}

[[noreturn]] inline void lock_timed_out(nb::handle self, const char* where, const std::string& holder) {
    std::string held = holder.empty() ? "" : ", held by " + holder;
    raise(PyExc_TimeoutError, nb::cast<std::string>(
                                  nb::str("Repository {} is locked by another writer ({}{}); waited {} s (lock_timeout)")
                                      .attr("format")(self.attr("name"), where, held.c_str(), setting("lock_timeout"))));
}

/// A writer's lease on the lock object of a store that writes conditionally (see CommitLock).
struct Lease {
    nb::object remote, key, holder, etag, stop, mutex;  // mutex (threading.Lock) guards etag, renewal, lost
    double length = 60;
    long long renewal = 0;
    bool lost = false;

    /// The lock object: who holds it, for how long, and until when by the holder's clock.
    nb::object body() {
        nb::dict d;
        d["holder"] = holder;
        d["lease"] = length;
        d["expires"] = global("time").attr("time")() + nb::float_(length);
        d["renewal"] = renewal;
        return global("json").attr("dumps")(d).attr("encode")("utf-8");
    }
    /// Replaces the lock object by a fresh one while it is still this writer's (mutex held):
    /// false when another writer took it over.
    bool renew() {
        if (lost) return false;
        ++renewal;
        nb::object got = remote.attr("_replace")(key, body(), etag);
        if (!truthy(got)) {
            lost = true;
            return false;
        }
        etag = got;
        return true;
    }
};

/// Renews the lease every `interval` seconds until it is stopped or lost (the body of the
/// renewing thread). A failed renewal is tried again at the next turn.
inline void renew_until_stopped(const std::shared_ptr<Lease>& lease, double interval) {
    while (!truthy(lease->stop.attr("wait")(interval))) {
        lease->mutex.attr("acquire")();
        try {
            if (!truthy(lease->stop.attr("is_set")())) lease->renew();
        } catch (nb::python_error& e) {
            if (!is_exception(e)) {
                lease->mutex.attr("release")();
                throw;
            }
            bool unsupported = e.matches(PyExc_NotImplementedError);
            global("log").attr("warning")("Could not renew the lock of a store (%s)%s",
                                          nb::str(nb::handle(e.type()).attr("__name__")),
                                          unsupported ? "; it is not renewed" : "; trying again");
            if (unsupported) lease->lost = true;  // stop renewing; the lock then lasts one lease
        }
        lease->mutex.attr("release")();
        if (lease->lost) return;
    }
}

/// The longest lease a lock object may name: a longer one is no lease this package writes.
constexpr double LONGEST_LEASE = 86400;

/// (holder, lease in seconds) of a lock object's contents. The lease is -1, the mark of a lock
/// object of an older writer ("host:pid:time", honoured until stale_after), also when the object
/// names no lease that is a finite number of seconds above 0 and at most LONGEST_LEASE: a NaN or
/// endless lease must not keep every writer out for good.
inline std::pair<std::string, double> lock_holder(nb::handle data) {
    try {
        nb::object doc = global("json").attr("loads")(data);
        if (is_dict(doc)) {
            nb::object holder = doc.attr("get")("holder"), lease = doc.attr("get")("lease");
            if (nb::isinstance<nb::str>(holder)) {
                double length = -1;
                if ((is_int(lease) || is_float(lease)) && !is_bool(lease)) {
                    try {
                        length = to_double(lease);
                    } catch (nb::python_error& e) {  // an int too large for a float
                        if (!is_exception(e)) throw;
                    }
                }
                if (!(std::isfinite(length) && length > 0 && length <= LONGEST_LEASE)) length = -1;
                return {nb::cast<std::string>(holder), length};
            }
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
    std::string text = nb::cast<std::string>(nb::bytes(data).attr("decode")("utf-8", "replace"));
    return {text.substr(0, 200), -1.0};
}

/// The lock of the repository's commits, held while the object lives (or until release()):
///  - the lock file `commits/.lock`, flock'ed, so the system releases it when its holder dies;
///    it names its holder ("host:pid");
///  - over a remote store that creates objects only when absent and replaces or deletes them
///    only while they are the version seen, a lease on the lock object `commits/.lock` of the
///    store. Its holder renews it every quarter lease from a thread while it writes, so a live
///    holder's object is never a lease old; another writer takes the object over once the
///    store's own clock says it was not renewed for its lease (its holder died or lost the
///    store), whatever the taker's own settings; an object of an older writer (or one naming no
///    usable lease) once it is stale_after old. A lock object that could not be removed is
///    removed by this repository's next commit, or taken over by anyone once its lease has run
///    out.
class CommitLock {
  public:
    CommitLock(nb::handle self, nb::handle dir_obj) : self_(nb::borrow(self)) {
        double deadline = nb::cast<double>(global("time").attr("monotonic")()) + setting("lock_timeout");
        nb::object path = global("os").attr("path").attr("join")(dir_obj, nb::str(".lock"));
        nb::bytes encoded(global("os").attr("fsencode")(path));
        fd_ = ::open(encoded.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) raise_os_error(errno, path, "Cannot open the commit lock of repository " + name_of(self));
        try {
            while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    raise_os_error(errno, path, "Cannot lock the commits of repository " + name_of(self));
                wait_or_fail(deadline, "lock file", local_holder(), 0.02);
            }
            // Names the holder for a waiter's message: padded to a fixed width, so the file is
            // rewritten in place, never truncated.
            std::string who = this_writer();
            who.resize(HOLDER_WIDTH, ' ');
            if (::pwrite(fd_, who.data(), who.size(), 0) < 0) {
                // only a waiter's message would miss it
            }
            nb::object remote = self.attr("remote");
            if (!remote.is_none() && nb::hasattr(remote, "_create_exclusive")) lock_store(remote, deadline);
        } catch (...) {
            release_quietly();
            throw;
        }
    }
    ~CommitLock() { release_quietly(); }
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;

    /// Whether this writer holds the store's lock object (so the store is its alone).
    bool holds_store() const { return lease_ != nullptr; }

    /// Renews the lease now, so that what follows has a whole lease; TimeoutError when another
    /// writer has taken the lock over meanwhile (this writer could not renew it for a lease).
    void confirm() {
        if (!lease_) return;
        lease_->mutex.attr("acquire")();
        bool held;
        try {
            held = lease_->renew();
        } catch (nb::python_error& e) {
            lease_->mutex.attr("release")();
            if (!e.matches(PyExc_NotImplementedError)) throw;
            return;  // a store that cannot replace conditionally: the lock lasts its first lease
        } catch (...) {
            lease_->mutex.attr("release")();
            throw;
        }
        lease_->mutex.attr("release")();
        if (!held)
            raise(PyExc_TimeoutError,
                  nb::cast<std::string>(nb::str("Repository {}: another writer took the lock of its store over (this "
                                                "writer could not renew it within its lease of {} s); nothing was "
                                                "committed")
                                            .attr("format")(self_.attr("name"), lease_->length)));
    }

    /// Gives the lock up: the lock object first (tried three times; one that stays is noted
    /// for this repository's next commit), then the lock file.
    void release() {
        if (lease_) {
            std::shared_ptr<Lease> lease = std::move(lease_);
            lease_.reset();
            unlock_store(*lease);
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    void release_quietly() {
        try {
            release();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("releasing the lock of a repository");
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string local_holder() {
        char buf[HOLDER_WIDTH];
        ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
        std::string who = n > 0 ? std::string(buf, (std::size_t)n) : "";
        who.erase(who.find_last_not_of(' ') + 1);
        return who;
    }
    static constexpr std::size_t HOLDER_WIDTH = 300;

    void wait_or_fail(double deadline, const char* where, const std::string& holder, double poll) {
        if (nb::cast<double>(global("time").attr("monotonic")()) > deadline) lock_timed_out(self_, where, holder);
        global("time").attr("sleep")(poll);
    }

    /// Removes the lock objects this repository could not remove before (one that changed
    /// since is another writer's and stays).
    void remove_left_behind(nb::handle remote, nb::handle key) {
        nb::list keep;
        for (nb::handle entry : nb::list(nb::object(self_.attr("_unreleased")))) {
            try {
                remote.attr("_remove")(key, entry[1]);
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                keep.append(entry);
            }
        }
        nb::setattr(self_, "_unreleased", keep);
    }

    bool left_behind_by_us(const std::string& holder) {
        for (nb::handle entry : self_.attr("_unreleased"))
            if (nb::cast<std::string>(nb::str(entry[0])) == holder) return true;
        return false;
    }

    void lock_store(nb::handle remote, double deadline) {
        auto lease = std::make_shared<Lease>();
        lease->remote = nb::borrow(remote);
        lease->key = nb::str("commits/.lock");
        lease->length = std::min(LONGEST_LEASE, std::max(0.1, setting("lock_lease")));
        std::string token = nb::cast<std::string>(global("uuid4")().attr("hex")).substr(0, 12);
        lease->holder = nb::str((this_writer() + ":" + token).c_str());
        lease->stop = global("threading").attr("Event")();
        lease->mutex = global("threading").attr("Lock")();
        remove_left_behind(remote, lease->key);
        double stale_after = setting("stale_after");
        double poll = std::min(1.0, std::max(0.02, lease->length / 20));
        for (;;) {
            nb::object got;
            try {
                got = remote.attr("_create_exclusive")(lease->key, lease->body());
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_NotImplementedError)) throw;
                warn("Commits to repository " + nb::cast<std::string>(nb::str(self_.attr("name"))) +
                         " are serialised on this machine only: " + nb::cast<std::string>(nb::str(e.value())),
                     PyExc_UserWarning, 2);
                return;
            }
            if (truthy(got)) {
                lease->etag = got;
                break;
            }
            nb::object current = remote.attr("_read")(lease->key);
            if (current.is_none()) continue;  // released meanwhile
            auto [holder, length] = lock_holder(current[0]);
            double age = nb::cast<double>(nb::float_(current[2]));
            // A lease is honoured as its holder set it, whatever this writer's settings: a live
            // holder renews it every quarter lease. stale_after judges only leaseless objects.
            double limit = length < 0 ? stale_after : length;
            if (age > limit || left_behind_by_us(holder)) {
                if (take_over(*lease, current[1])) {
                    global("log").attr("warning")(
                        "Repository %s: took over the lock of its store from %s, not renewed for %.0f s",
                        self_.attr("name"), nb::str(holder.c_str()), age);
                    break;
                }
                continue;
            }
            wait_or_fail(deadline, "lock object of its store", holder, poll);
        }
        lease_ = lease;
        double interval = lease->length / 4;
        nb::object renewer = nb::cpp_function([lease, interval]() { renew_until_stopped(lease, interval); });
        thread_ = global("threading").attr("Thread")(nb::arg("target") = renewer,
                                                      nb::arg("name") = "repository-lock-lease",
                                                      nb::arg("daemon") = true);
        thread_.attr("start")();
    }

    /// Replaces the expired lock object `etag` by this writer's: whether it is now ours.
    bool take_over(Lease& lease, nb::handle etag) {
        try {
            nb::object got = lease.remote.attr("_replace")(lease.key, lease.body(), etag);
            if (!truthy(got)) return false;
            lease.etag = got;
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            lease.remote.attr("_remove")(lease.key);  // a store without conditional replacement
            return false;
        }
    }

    void unlock_store(Lease& lease) {
        lease.stop.attr("set")();
        // The renewing thread ends here, not later: a daemon thread still waking up while the
        // interpreter exits would unwind through C++ frames that hold Python objects.
        if (thread_.is_valid() && !thread_.is_none()) {
            thread_.attr("join")(10.0);
            thread_ = nb::none();
        }
        // A renewal under way ends first, so the lock object removed is the current one.
        bool mine = truthy(lease.mutex.attr("acquire")(true, 5.0));
        bool done = lease.lost;  // taken over: not ours to remove
        std::string why;
        for (int attempt = 0; !done && attempt < 3; ++attempt) {
            if (attempt > 0) global("time").attr("sleep")(0.2 * attempt);
            try {
                lease.remote.attr("_remove")(lease.key, lease.etag);
                done = true;
            } catch (nb::python_error& e) {
                if (!is_exception(e)) {
                    if (mine) lease.mutex.attr("release")();
                    throw;
                }
                why = nb::cast<std::string>(nb::str(nb::handle(e.type()).attr("__name__")));
            }
        }
        if (mine) lease.mutex.attr("release")();
        if (done) return;
        self_.attr("_unreleased").attr("append")(nb::make_tuple(lease.holder, lease.etag));
        global("log").attr("warning")(
            "Repository %s: could not remove the lock object of its store (%s); this repository's next commit "
            "removes it, and any writer takes it over once its lease of %.0f s has run out",
            self_.attr("name"), nb::str(why.c_str()), lease.length);
    }

    nb::object self_, thread_;
    std::shared_ptr<Lease> lease_;
    int fd_ = -1;
};

}  // namespace velora
