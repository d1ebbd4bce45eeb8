// The one home of background work: a registry of named jthreads, the restart wrapper and bounded
// pools. Finished tasks are joined when the next task starts, so the registry never grows with
// short tasks; vtTareasParar joins whatever is left.
#include "core/tareas.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/main.h"

namespace {

struct Entrada {
  std::string name;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th;
};

std::mutex regMu;
std::list<Entrada> tareas;
std::stop_source paradaGeneral;  // renewed after each central stop
bool parando = false;

// Joins finished tasks; expects regMu held. Their threads have returned, so join is immediate.
void recogerL() {
  for (auto it = tareas.begin(); it != tareas.end();) {
    if (it->done->load()) {
      if (it->th.joinable()) it->th.join();
      it = tareas.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool vtTarea(const std::string& name, Trabajo fn) {
  std::lock_guard l(regMu);
  if (parando) return false;
  recogerL();
  Entrada& e = tareas.emplace_back();
  e.name = name;
  auto done = e.done;
  std::stop_token general = paradaGeneral.get_token();
  try {
    e.th = std::jthread([fn = std::move(fn), done, general](std::stop_token own) {
      // Either stop ends the task: its own (central join) or the general one.
      std::stop_source both;
      std::stop_callback a(own, [&] { both.request_stop(); });
      std::stop_callback b(general, [&] { both.request_stop(); });
      try {
        fn(both.get_token());
      } catch (...) {
        // A task without its own handler ends; the restart wrapper catches inside vtSiempre.
      }
      done->store(true);
    });
  } catch (const std::system_error&) {
    tareas.pop_back();
    return false;
  }
  return true;
}

bool vtTareaEn(const std::string& name, clk::Ms delay, std::function<void()> fn) {
  return vtTarea(name, [delay, fn = std::move(fn)](std::stop_token st) {
    if (clk::sleep(delay, st)) fn();
  });
}

bool vtBucle(const std::string& name, Trabajo loop) {
  return vtTarea(name, [name, loop = std::move(loop)](std::stop_token st) { vtSiempre(name, loop, st); });
}

bool vtEsperar(std::stop_token st, clk::Ms d) { return clk::sleep(d, st); }

void vtSiempre(const std::string& name, const Trabajo& loop, std::stop_token st) {
  auto wait = std::chrono::seconds(3);
  while (!st.stop_requested()) {
    try {
      loop(st);
    } catch (const std::exception& e) {
      addLog("sistema", name + " se cayó y lo reinicio", false, e.what());
    } catch (...) {
      addLog("sistema", name + " se cayó y lo reinicio", false, "excepción desconocida");
    }
    if (!clk::sleep(wait, st)) return;
    if (wait < std::chrono::seconds(30)) wait *= 2;
  }
}

void vtSiempre(const std::string& name, const std::function<void()>& loop, std::stop_token st) {
  vtSiempre(name, Trabajo([&loop](std::stop_token) { loop(); }), st);
}

// ---- pools ----------------------------------------------------------------------------------

struct PoolTareas {
  std::string name;
  size_t capacity = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable_any idle;
  std::deque<std::function<void()>> queue;
  int busy = 0;
  bool stopped = false;
};

namespace {
void trabajador(const std::shared_ptr<PoolTareas>& p, std::stop_token st) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(p->mu);
      p->cv.wait(l, st, [&] { return !p->queue.empty(); });
      if (st.stop_requested()) {  // queued jobs are dropped: the agent is ending
        p->stopped = true;
        p->queue.clear();
        p->idle.notify_all();
        return;
      }
      job = std::move(p->queue.front());
      p->queue.pop_front();
      p->busy++;
    }
    try {
      job();
    } catch (...) {
    }
    std::lock_guard l(p->mu);
    p->busy--;
    if (p->queue.empty() && p->busy == 0) p->idle.notify_all();
  }
}
}  // namespace

std::shared_ptr<PoolTareas> vtPoolNuevo(const std::string& name, int workers, size_t capacity) {
  auto p = std::make_shared<PoolTareas>();
  p->name = name;
  p->capacity = capacity;
  int started = 0;
  for (int i = 0; i < workers; i++) {
    if (vtTarea(name, [p](std::stop_token st) { trabajador(p, st); })) started++;
  }
  if (started == 0) p->stopped = true;
  return p;
}

bool vtEnviar(PoolTareas& p, std::function<void()> job) {
  {
    std::lock_guard l(p.mu);
    if (p.stopped || p.queue.size() >= p.capacity) return false;
    p.queue.push_back(std::move(job));
  }
  p.cv.notify_one();
  return true;
}

void vtPoolVaciar(PoolTareas& p) {
  std::unique_lock l(p.mu);
  p.idle.wait(l, [&] { return p.stopped || (p.queue.empty() && p.busy == 0); });
}

// ---- central stop ---------------------------------------------------------------------------

void vtTareasParar() {
  std::list<Entrada> all;
  {
    std::lock_guard l(regMu);
    parando = true;
    paradaGeneral.request_stop();
    all.swap(tareas);
  }
  all.clear();  // each jthread asks its own stop and joins
  std::lock_guard l(regMu);
  paradaGeneral = std::stop_source();
  parando = false;
}

std::vector<std::string> vtTareasVivas() {
  std::lock_guard l(regMu);
  recogerL();
  std::vector<std::string> out;
  for (auto& e : tareas) out.push_back(e.name);
  return out;
}
