#include "core/jobs.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/guard.h"

namespace ovmail {

namespace {

// Carries the program's exit to one job.
struct RequestStop {
  std::stop_source job;
  void operator()() noexcept { job.request_stop(); }
};

}  // namespace

struct JobHandle::State {
  State(std::string name, JobKeys keys) : name(std::move(name)), keys(std::move(keys)) {}
  const std::string name;
  const JobKeys keys;
  std::stop_source stop;
  std::optional<std::stop_callback<RequestStop>> chained;
  std::mutex lock;
  std::condition_variable ended_changed;
  bool ended = false;
};

void JobHandle::stop() const {
  if (m_job) m_job->stop.request_stop();
}

bool JobHandle::stop_requested() const { return m_job && m_job->stop.stop_requested(); }

bool JobHandle::ended() const {
  if (!m_job) return true;
  std::lock_guard lock(m_job->lock);
  return m_job->ended;
}

bool JobHandle::wait(std::chrono::milliseconds limit) const {
  if (!m_job) return true;
  std::unique_lock lock(m_job->lock);
  return m_job->ended_changed.wait_for(lock, limit, [this] { return m_job->ended; });
}

Jobs::~Jobs() {
  stop();
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [this] { return m_jobs.empty(); });
  std::vector<std::thread> ended = std::exchange(m_ended, {});
  lock.unlock();
  for (auto& thread : ended) thread.join();
}

JobHandle Jobs::start(std::string name, std::function<void(std::stop_token)> body) {
  return start(std::move(name), {}, std::move(body));
}

JobHandle Jobs::start(std::string name, JobKeys keys, std::function<void(std::stop_token)> body) {
  auto job = std::make_shared<JobHandle::State>(std::move(name), std::move(keys));
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock(m_lock);
    if (m_stopping) {
      job->stop.request_stop();
      job->ended = true;
      return JobHandle(job);
    }
    entry = m_jobs.insert(m_jobs.end(), Entry{job, {}, false});
  }
  job->chained.emplace(m_exit.get_token(), RequestStop{job->stop});
  // The thread is made outside the lock: a slow start holds up no other job.
  std::thread thread;
  try {
    thread = std::thread([this, job, entry, body = std::move(body)]() mutable {
      guarded("job " + job->name, [&] { body(job->stop.get_token()); });
      body = nullptr;  // what the body captured goes before the job counts as ended
      job->chained.reset();
      {
        std::lock_guard lock(job->lock);
        job->ended = true;
      }
      job->ended_changed.notify_all();
      finish(entry);
    });
  } catch (...) {
    std::lock_guard lock(m_lock);
    m_jobs.erase(entry);
    throw;
  }
  {
    std::lock_guard lock(m_lock);
    if (!entry->ended) {
      entry->thread = std::move(thread);
      return JobHandle(job);
    }
    m_ended.push_back(std::move(thread));
    m_jobs.erase(entry);
  }
  m_changed.notify_all();
  return JobHandle(job);
}

void Jobs::finish(std::list<Entry>::iterator entry) {
  std::vector<std::thread> earlier;
  {
    std::lock_guard lock(m_lock);
    // The threads that ended before this one are joined here; this one by the next to end.
    earlier.swap(m_ended);
    entry->ended = true;
    if (entry->thread.joinable()) {
      m_ended.push_back(std::move(entry->thread));
      m_jobs.erase(entry);
    }
  }
  m_changed.notify_all();
  for (auto& thread : earlier) thread.join();
}

void Jobs::stop() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
  }
  m_exit.request_stop();
}

template <class Match>
void Jobs::stop_matching(Match match) {
  std::vector<std::shared_ptr<JobHandle::State>> matched;
  {
    std::lock_guard lock(m_lock);
    // A job is listed from start() on, so a stop that follows the start at once finds it.
    for (const Entry& entry : m_jobs) {
      if (match(entry.job->keys)) matched.push_back(entry.job);
    }
  }
  // Outside the lock: the jobs' stop callbacks shut sockets and may take locks of their own.
  for (const auto& job : matched) job->stop.request_stop();
}

void Jobs::stop_key(std::string_view key) {
  if (key.empty()) return;
  stop_matching([key](const JobKeys& keys) { return keys.key == key; });
}

void Jobs::stop_group(std::string_view group) {
  if (group.empty()) return;
  stop_matching([group](const JobKeys& keys) {
    return std::find(keys.groups.begin(), keys.groups.end(), group) != keys.groups.end();
  });
}

bool Jobs::join(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_lock);
  const bool all = m_changed.wait_until(lock, deadline, [this] { return m_jobs.empty(); });
  std::vector<std::thread> ended = std::exchange(m_ended, {});
  lock.unlock();
  for (auto& thread : ended) thread.join();
  return all;
}

std::size_t Jobs::running() const {
  std::lock_guard lock(m_lock);
  // By the job's own mark, which its handle sees too. Lock order: m_lock, then a job's lock.
  return static_cast<std::size_t>(std::count_if(m_jobs.begin(), m_jobs.end(), [](const Entry& e) {
    std::lock_guard job_lock(e.job->lock);
    return !e.job->ended;
  }));
}

std::size_t Jobs::threads() const {
  std::lock_guard lock(m_lock);
  return m_jobs.size() + m_ended.size();
}

bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex lock;
  std::condition_variable_any never;
  std::unique_lock held(lock);
  never.wait_for(held, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void wait_until_stopped(const std::stop_token& stop) {
  std::mutex lock;
  std::condition_variable_any never;
  std::unique_lock held(lock);
  never.wait(held, stop, [] { return false; });
}

}  // namespace ovmail
