// The structured event log: actions, destinations, their option and the
// service. See eventlogutil.hpp.
#include "node/util/eventlogutil.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <system_error>

#include "node/util/jsonbytes.hpp"

namespace merva::util {

namespace detail {
// One running action. Its records' levels are `level` followed by the number
// of the step: 1 for the start, then one per child, then one for the end.
struct ActionState {
  std::string type;
  // Children copy it from their parent, so every record of one task carries the same value.
  std::string task_uuid;
  // Empty for a top-level action; for a child, the step its parent gave it. A child started right
  // after a top-level action's start record has level [2], so its own start record is [2, 1].
  std::vector<int> level;
  // Plain int without a lock, which is why two threads must not log below the same action at once.
  int next_step = 1;
  bool finished = false;
  // Written only when the action succeeds; a failed record leaves them out.
  LogFields success_fields;
};
}  // namespace detail

namespace {

using detail::ActionState;

// Refused to callers in every record, whatever its kind. "exception" and "reason" are missing here
// on purpose of the lookup in write_record: they are taken only in a failed record, whose head
// holds them.
constexpr std::string_view RESERVED[] = {"action_type", "action_status", "message_type",
                                         "task_uuid",   "task_level",    "timestamp"};

// Null outside every context, and null at first on each new thread: an action does not follow work
// handed to another thread unless a context is opened there.
thread_local std::shared_ptr<ActionState> current_state;

std::string new_task_uuid() {
  // Random (version 4) UUIDs. They tell tasks apart in a log; they guard nothing.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Clears bits 12 to 15 and puts 4 there, so the third printed group starts with 4. The next line
  // sets the top two bits of `lo` to binary 10, so the fourth group starts with 8, 9, a or b.
  const std::uint64_t hi = (random() & ~0xF000ULL) | 0x4000ULL;
  const std::uint64_t lo = (random() & ~(3ULL << 62)) | (2ULL << 62);
  // 32 hex digits, 4 hyphens and the closing null make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return out;
}

// Hands out the next place below `state` and uses it up. With level [2] and next_step 3 it returns
// [2, 3] and leaves next_step at 4.
std::vector<int> next_level(ActionState& state) {
  std::vector<int> level = state.level;
  level.push_back(state.next_step++);
  return level;
}

// Writes one record: the record's own fields, then the caller's. A caller's
// field may not take the place of one of the record's own, nor pass for one
// that records of another kind have.
void write_record(LogFields head, std::string_view task_uuid, const std::vector<int>& level,
                  LogFields fields) {
  EventLog& log = event_log();
  Value::List levels(level.begin(), level.end());
  ValueMap record;
  // Copies out of `head` instead of moving, because `taken` still compares the callers' names with
  // it further down.
  for (auto& field : head) record.insert_or_assign(Value(field.name), field.value.value());
  record.insert_or_assign(Value("task_uuid"), Value(task_uuid));
  record.insert_or_assign(Value("task_level"), Value::list(std::move(levels)));
  record.insert_or_assign(Value("timestamp"), Value(log.now()));
  auto taken = [&head](const std::string& name) {
    for (auto reserved : RESERVED) {
      if (name == reserved) return true;
    }
    for (const auto& field : head) {
      if (field.name == name) return true;
    }
    return false;
  };
  // When two of the caller's fields end up with the same name, the later one wins. A field
  // "reason" stays "reason" in a started record but becomes "field_reason" in a failed one.
  for (auto& field : fields) {
    Value name(taken(field.name) ? "field_" + field.name : field.name);
    record.insert_or_assign(std::move(name), field.value.value());
  }
  log.write(Value(std::move(record)));
}

// Uses one step of the parent for the child as a whole, then the child's own first step for the
// start record. If the parent has level [] and next_step 2, the child gets level [2], its start
// record [2, 1], and the parent's next step is 3. The new action is not made current; that takes a
// context.
std::shared_ptr<ActionState> begin_action(const std::shared_ptr<ActionState>& parent,
                                          std::string_view type, LogFields fields) {
  auto state = std::make_shared<ActionState>();
  state->type = std::string(type);
  if (parent) {
    state->task_uuid = parent->task_uuid;
    state->level = next_level(*parent);
  } else {
    state->task_uuid = new_task_uuid();
  }
  // Taken even when nothing is written, so the numbering stays the same if a destination is
  // attached halfway through an action.
  const std::vector<int> level = next_level(*state);
  if (event_log().enabled()) {
    write_record({{"action_type", type}, {"action_status", "started"}}, state->task_uuid, level,
                 std::move(fields));
  }
  return state;
}

// A message uses one step of its parent and, unlike a child action, opens no level of its own.
void message_below(const std::shared_ptr<ActionState>& parent, std::string_view type,
                   LogFields fields) {
  if (parent) {
    const std::vector<int> level = next_level(*parent);
    if (event_log().enabled()) {
      write_record({{"message_type", type}}, parent->task_uuid, level, std::move(fields));
    }
  } else if (event_log().enabled()) {
    write_record({{"message_type", type}}, new_task_uuid(), {1}, std::move(fields));
  }
}

// Callers check `finished` first; this function does not. The flag is set before the record is
// written, so if a destination throws, the destructor does not write a second end record.
void end_action(ActionState& state, const std::optional<FailureText>& failure, LogFields fields) {
  state.finished = true;
  // Comes after every step already handed out: with a start and two children (1, 2, 3) the end
  // record is step 4.
  const std::vector<int> level = next_level(state);
  if (!event_log().enabled()) return;
  LogFields head{{"action_type", state.type}, {"action_status", failure ? "failed" : "succeeded"}};
  // These go into the head, not the caller's fields, so a caller's field of the same name cannot
  // replace them.
  if (failure) {
    head.emplace_back("exception", failure->type);
    head.emplace_back("reason", failure->message);
  }
  write_record(std::move(head), state.task_uuid, level, std::move(fields));
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- EventLog -------------------------------------------------------------------

EventLog::EventLog() : destinations_(std::make_shared<const List>()), clock_(wall_seconds) {}

// Builds a new list and swaps the pointer, so a write that is going through the old list on
// another thread is not disturbed. The count is only a quick hint for enabled(); the list itself
// is read under the mutex.
void EventLog::add_destination(std::shared_ptr<Destination> destination) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<List>(*destinations_);
  next->push_back(std::move(destination));
  count_.store(next->size(), std::memory_order_relaxed);
  destinations_ = std::move(next);
}

// A write that took the old list earlier may still reach the destination after this returns; the
// list's shared_ptr keeps it alive until then. Removing one that is not attached changes nothing.
void EventLog::remove_destination(const std::shared_ptr<Destination>& destination) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<List>(*destinations_);
  std::erase(*next, destination);
  count_.store(next->size(), std::memory_order_relaxed);
  destinations_ = std::move(next);
}

// An exception from a destination passes to whoever logs, and the destinations after it do not get
// the record.
void EventLog::write(const EventRecord& record) {
  std::shared_ptr<const List> destinations;
  {
    std::lock_guard lock(mutex_);
    destinations = destinations_;
  }
  // Outside the lock: a destination may log, or add and remove destinations.
  for (const auto& destination : *destinations) destination->write(record);
}

void EventLog::set_clock(std::function<double()> clock) {
  // An empty function brings back the wall clock. No lock covers the clock, hence the rule to set
  // it before other threads log.
  clock_ = clock ? std::move(clock) : std::function<double()>(wall_seconds);
}

EventLog& event_log() {
  // Made on first use, so code that logs during static initialization finds it ready.
  static EventLog log;
  return log;
}

// --- Actions --------------------------------------------------------------------

Action::Action(std::shared_ptr<ActionState> state)
    : state_(std::move(state)), uncaught_at_start_(std::uncaught_exceptions()) {}

// Leaves `other` without a state, which tells its destructor that there is nothing to end. The
// other methods read the state unchecked, so a moved-from action may only be destroyed.
Action::Action(Action&& other) noexcept
    : state_(std::move(other.state_)), uncaught_at_start_(other.uncaught_at_start_) {}

Action::~Action() {
  if (!state_ || state_->finished) return;
  // Compares counts instead of asking whether an exception is in flight. An action opened by a
  // destructor during unwinding starts at 1 and, if it ends normally, still sees 1, so it counts
  // as succeeded; only a further exception makes it 2.
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    // The exception in flight cannot be reached from a destructor, so the text is fixed.
    // with_action catches it first and reports the real one.
    end_action(*state_, FailureText{"unknown exception", "unwound by an exception"}, {});
  } else {
    end_action(*state_, std::nullopt, std::move(state_->success_fields));
  }
}

const std::string& Action::action_type() const { return state_->type; }
const std::string& Action::task_uuid() const { return state_->task_uuid; }
bool Action::finished() const { return state_->finished; }

void Action::add_success_fields(LogFields fields) {
  for (auto& field : fields) set_field(state_->success_fields, field.name, std::move(field.value));
}

// The first ending wins: a later finish or fail does nothing, so a body run by with_action may end
// its action itself.
void Action::finish() {
  if (state_->finished) return;
  end_action(*state_, std::nullopt, std::move(state_->success_fields));
}

void Action::fail(std::exception_ptr failure, LogFields fields) {
  if (state_->finished) return;
  end_action(*state_, describe_failure(failure), std::move(fields));
}

// The parent is this action, whatever the thread's current action is.
Action Action::start_child(std::string_view action_type, LogFields fields) {
  return Action(begin_action(state_, action_type, std::move(fields)));
}

void Action::log_message(std::string_view message_type, LogFields fields) {
  message_below(state_, message_type, std::move(fields));
}

Action start_action(std::string_view action_type, LogFields fields) {
  return Action(begin_action(current_state, action_type, std::move(fields)));
}

void log_message(std::string_view message_type, LogFields fields) {
  message_below(current_state, message_type, std::move(fields));
}

ActionRef current_action() { return ActionRef(current_state); }

// The reference is taken by value, so passing current_action() works although the current state is
// moved out first. An empty reference clears the context: records made in the scope then begin
// tasks of their own.
ActionContext::ActionContext(ActionRef action) : previous_(std::move(current_state)) {
  current_state = std::move(action.state_);
}

ActionContext::~ActionContext() { current_state = std::move(previous_); }

// Keeps its own copy of the action, which enter() must install again after every wait.
AsyncActionContext::AsyncActionContext(ActionRef action)
    : action_(std::move(action.state_)), outer_(current_state) {
  current_state = action_;
}

AsyncActionContext::~AsyncActionContext() {
  // A frame destroyed while it waits: the thread's context is someone else's.
  if (!waiting_) current_state = std::move(outer_);
}

void AsyncActionContext::leave() {
  waiting_ = true;
  current_state = std::move(outer_);
}

// The resumer may run under another action than the code that started the coroutine, so `outer_`
// is taken anew each time. Started under X and resumed under Y, the coroutine gives X back at its
// first wait and Y at the next.
void AsyncActionContext::enter() {
  waiting_ = false;
  outer_ = std::move(current_state);
  current_state = action_;
}

// --- Validators -------------------------------------------------------------------

namespace {
// A value as text formatting shows it: text as it is, others in readable form.
std::string str(const Value& value) { return value.is_text() ? value.as_text() : value.repr(); }
}  // namespace

// Kinds must be equal; no value is converted to fit.
FieldValidator validateInstanceOf(Value::Kind kind) {
  return [kind](const Value& value) {
    if (value.kind() != kind) {
      throw ValidationError(str(value) + " not an instance of " +
                            std::string(Value::kind_name(kind)));
    }
  };
}

// The set is built once and kept in the validator, so the caller's vector need not outlive this
// call.
FieldValidator validateSetMembership(std::vector<Value> allowed) {
  return [allowed = Value::set(std::move(allowed))](const Value& value) {
    for (const auto& item : allowed.items()) {
      if (item == value) return;
    }
    throw ValidationError(str(value) + " not in " + allowed.repr());
  };
}

// --- Destinations -----------------------------------------------------------------

void StreamDestination::write(const EventRecord& record) {
  std::string line = jsonbytes::dumps(record, {}, true);
  line += '\n';
  // Flushing each line makes a write error show up with the record that caused it, not with a
  // later one. The stream is left open, since it belongs to the caller.
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() ||
      std::fflush(stream_) != 0) {
    throw std::system_error(errno, std::generic_category(), "eventlog: writing to a stream");
  }
}

FileDestination::FileDestination(std::filesystem::path path, std::uint64_t rotate_length,
                                 std::uint64_t max_rotated_files)
    : path_(std::move(path)), rotate_length_(rotate_length), max_rotated_files_(max_rotated_files) {
  open();
}

FileDestination::~FileDestination() {
  if (file_ != nullptr) std::fclose(file_);
}

void FileDestination::open() {
  // "e": close on exec, so the processes the node starts do not hold the log.
  file_ = std::fopen(path_.c_str(), "abe");
  if (file_ == nullptr) {
    throw std::system_error(errno, std::generic_category(), "eventlog: opening " + path_.string());
  }
  // Appending to a file from an earlier run counts its old bytes towards the rotation limit. If
  // the size cannot be read, counting starts at 0.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
}

void FileDestination::write(const EventRecord& record) {
  std::string line = jsonbytes::dumps(record, {}, true);
  line += '\n';
  if (file_ == nullptr) open();  // a rotation that failed to reopen
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    throw std::system_error(errno, std::generic_category(), "eventlog: writing " + path_.string());
  }
  // Checked after the write, so a record is never split and a file may pass the limit by part of
  // one line: at 990 of 1000 bytes, a 50-byte line makes 1040 and then the file rotates.
  size_ += line.size();
  if (size_ >= rotate_length_) rotate();
}

void FileDestination::rotate() {
  std::fclose(file_);
  // Cleared before the file system calls below, which can throw; the next write then sees null and
  // reopens the path instead of using a closed stream.
  file_ = nullptr;
  auto rotated = [this](std::uint64_t n) {
    return std::filesystem::path(path_.string() + "." + std::to_string(n));
  };
  // With no rotated files to keep, the full file is deleted and a new one begun.
  if (max_rotated_files_ == 0) {
    std::filesystem::remove(path_);
  } else {
    // Only the rotated files that exist are moved, so a huge limit costs nothing.
    std::uint64_t count = 0;
    while (count < max_rotated_files_ && std::filesystem::exists(rotated(count + 1))) ++count;
    // At the limit the oldest file goes, and the postfix decrement leaves `count` at those that
    // remain. With a limit of 3 and .1 to .3 present, .3 is removed and count becomes 2.
    if (count == max_rotated_files_) std::filesystem::remove(rotated(count--));
    // From the highest number down, so no file lands on one still to be moved: .2 to .3, then .1
    // to .2, which frees .1 for the current file.
    for (std::uint64_t n = count; n >= 1; --n) std::filesystem::rename(rotated(n), rotated(n + 1));
    std::filesystem::rename(path_, rotated(1));
  }
  open();
}

ThreadedWriter::ThreadedWriter(std::unique_ptr<Destination> destination)
    : destination_(std::move(destination)) {}

// A std::thread destroyed while still joinable would end the process.
ThreadedWriter::~ThreadedWriter() { stop(); }

void ThreadedWriter::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  // Both flags are set before the thread exists, so run() cannot see a `stopping_` left from an
  // earlier stop. A stopped writer can be started again.
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void ThreadedWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // From here write() drops new records, while run() still works through the queue.
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined without the mutex, which run() needs to empty the queue; holding it here would
  // deadlock.
  thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
}

// Copies the record into the queue and returns; the mutex is never held during a destination's
// write, so the logging thread does not wait for that.
void ThreadedWriter::write(const EventRecord& record) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_) return;
    queue_.push_back(record);
  }
  wake_.notify_one();
}

void ThreadedWriter::run() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tests the queue, not `stopping_`, so a stop request takes effect only once the queue is
    // empty.
    if (queue_.empty()) return;  // stopping, and everything is written
    // Moved out while the lock is held, because other threads may change the queue as soon as it
    // is released.
    EventRecord record = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      destination_->write(record);
      failing = false;
    } catch (const std::exception& e) {
      // Not into the log itself: that would feed the failure back into this writer.
      if (!failing) std::fprintf(stderr, "%s\n", e.what());
      failing = true;
    }
    lock.lock();
  }
}

// --- The option -------------------------------------------------------------------

namespace {
// Digits only: from_chars takes no sign, leading space or prefix, and reports an empty text or a
// number beyond 64 bits as an error. "10MB" stops at the M, which the comparison of `end` catches.
std::uint64_t parse_count(std::string_view name, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw DestinationParseError("Eventlog destination option " + std::string(name) +
                                " must be a whole number, not '" + std::string(text) + "'");
  }
  return value;
}
}  // namespace

DestinationSpec parse_destination(std::string_view description) {
  // Splits at the first colon, so the path may contain more of them. It cannot contain a comma,
  // which starts the options.
  const std::size_t colon = description.find(':');
  if (colon == std::string_view::npos) {
    throw DestinationParseError(
        "Eventlog destination description must be formatted like <kind>:<args>.");
  }
  const std::string_view kind = description.substr(0, colon);
  const std::string_view args = description.substr(colon + 1);
  if (kind != "file") {
    throw DestinationParseError("Unknown destination description: " + std::string(description));
  }
  if (args.find('@') != std::string_view::npos) {
    throw DestinationParseError("Unsupported escape character (@) in destination text ('" +
                                std::string(args) + "').");
  }
  DestinationSpec spec;
  std::size_t comma = args.find(',');
  spec.path = std::string(args.substr(0, comma));
  if (spec.path == "-") {
    spec.to_stdout = true;  // the options do not apply to standard output
    return spec;
  }
  if (spec.path.empty()) {
    throw DestinationParseError("Eventlog destination file:<path> needs a path");
  }
  // `comma` is the separator before the next option. For "a,x=1" it is 1, so the piece starts at
  // 2; the search then finds no further comma, substr stops at the end of the text and the loop
  // ends after "x=1". A trailing comma gives an empty piece, which is refused for lacking "=".
  while (comma != std::string_view::npos) {
    const std::size_t start = comma + 1;
    comma = args.find(',', start);
    const std::string_view piece = args.substr(start, comma - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      throw DestinationParseError(
          "Eventlog destination option must be formatted like "
          "<name>=<value>, not '" +
          std::string(piece) + "'");
    }
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    // An option given twice keeps its last value; one left out keeps the default from
    // DestinationSpec.
    if (name == "rotate_length") {
      spec.rotate_length = parse_count(name, value);
    } else if (name == "max_rotated_files") {
      spec.max_rotated_files = parse_count(name, value);
    }
  }
  return spec;
}

// Nothing on disk is touched until the factory is called, so parsing the command line creates no
// files.
DestinationFactory destination_factory(DestinationSpec spec) {
  return [spec = std::move(spec)](boost::asio::io_context&) -> std::unique_ptr<Destination> {
    if (spec.to_stdout) return std::make_unique<StreamDestination>(stdout);
    const std::filesystem::path path(spec.path);
    // A bare file name has no parent, and there is no directory to create for an empty path.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    return std::make_unique<FileDestination>(path, spec.rotate_length, spec.max_rotated_files);
  };
}

void opt_eventlog_destination(std::vector<DestinationFactory>& destinations,
                              std::string_view description) {
  // A description that fails to parse throws before anything is appended, leaving the list as it
  // was.
  destinations.push_back(destination_factory(parse_destination(description)));
}

void opt_help_eventlog_destinations(std::ostream& out) {
  out << EVENTLOG_DESTINATIONS_HELP << std::flush;
  std::exit(0);
}

// --- The service ------------------------------------------------------------------

EventLogService::EventLogService(boost::asio::io_context& reactor,
                                 const std::vector<DestinationFactory>& destinations) {
  // A destination that cannot be opened makes the constructor throw, so the problem appears before
  // the service starts. The writers' threads do not run yet.
  for (const auto& factory : destinations) {
    writers_.push_back(std::make_shared<ThreadedWriter>(factory(reactor)));
  }
}

EventLogService::~EventLogService() { stop_service(); }

void EventLogService::start_service() {
  if (running_) return;
  running_ = true;
  // The bridge logs on the thread that made the library record, so the message lands below that
  // thread's current action. Outside every action, the message and its traceback become two
  // separate tasks.
  handler_ = library_log().add_handler(LibraryLevel::INFO, [](const LibraryRecord& record) {
    log_message("eventlog:stdlib", {{"log_level", library_level_name(record.level)},
                                    {"logger", record.logger},
                                    {"message", record.message}});
    if (record.exception) {
      log_message("eventlog:traceback",
                  {{"exception", record.exception->type}, {"reason", record.exception->message}});
    }
  });
  observer_ = framework_log().add_observer([](const LogFields& event) {
    LogFields fields;
    for (const auto& field : event) {
      if (field.name != "log_time" && field.name != "log_logger") fields.push_back(field);
    }
    log_message("eventlog:framework", std::move(fields));
  });
  for (const auto& writer : writers_) {
    // Started before it is attached, because a writer that is not running drops what it receives.
    writer->start();
    event_log().add_destination(writer);
  }
}

void EventLogService::stop_service() {
  if (!running_) return;
  running_ = false;
  framework_log().remove_observer(*observer_);
  library_log().remove_handler(*handler_);
  observer_.reset();
  handler_.reset();
  for (const auto& writer : writers_) {
    // Detached first, so new records no longer go to it, then stopped, which writes out the queue.
    // A thread still holding the old list may call it once more; the writer ignores that.
    event_log().remove_destination(writer);
    writer->stop();
  }
}

std::unique_ptr<EventLogService> eventlog_logging_service(
    boost::asio::io_context& reactor, const std::vector<DestinationFactory>& destinations) {
  return std::make_unique<EventLogService>(reactor, destinations);
}

}  // namespace merva::util
