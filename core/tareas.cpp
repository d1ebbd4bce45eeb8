// The one home of background work: a registry of named jthreads, the restart wrapper and bounded
// pools. Finished tasks are joined when the next task starts, so the registry never grows with
// short tasks; vtTareasParar joins whatever is left.
#include "core/tareas.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
std::condition_variable regCv;  // a task ended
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

bool vivaL(const std::string& name) {
  for (const auto& e : tareas)
    if (!e.done->load() && e.name == name) return true;
  return false;
}

// Starts the task; expects regMu held.
bool lanzarL(const std::string& name, Trabajo fn) {
  if (parando) return false;
  recogerL();
  Entrada& e = tareas.emplace_back();
  e.name = name;
  auto done = e.done;
  std::stop_token general = paradaGeneral.get_token();
  try {
    e.th = std::jthread([fn = std::move(fn), done, general](std::stop_token own) {
      {
        // Either stop ends the task: its own (central join) or the general one.
        std::stop_source both;
        std::stop_callback a(own, [&] { both.request_stop(); });
        std::stop_callback b(general, [&] { both.request_stop(); });
        try {
          fn(both.get_token());
        } catch (...) {
          // A task without its own handler ends; the restart wrapper catches inside vtSiempre.
        }
      }
      {
        std::lock_guard l(regMu);
        done->store(true);
      }
      regCv.notify_all();
    });
  } catch (const std::system_error&) {
    tareas.pop_back();
    return false;
  }
  return true;
}

std::stop_token paradaActual() {
  std::lock_guard l(regMu);
  return paradaGeneral.get_token();
}

}  // namespace

bool vtTarea(const std::string& name, Trabajo fn) {
  std::lock_guard l(regMu);
  return lanzarL(name, std::move(fn));
}

bool vtTareaEn(const std::string& name, clk::Ms delay, std::function<void()> fn) {
  return vtTarea(name, [delay, fn = std::move(fn)](std::stop_token st) {
    if (clk::sleep(delay, st)) fn();
  });
}

bool vtBucle(const std::string& name, Trabajo loop) {
  std::lock_guard l(regMu);
  if (!parando && vivaL(name)) return true;
  return lanzarL(name, [name, loop = std::move(loop)](std::stop_token st) { vtSiempre(name, loop, st); });
}

bool vtEsperar(std::stop_token st, clk::Ms d) { return clk::sleep(d, st); }

bool vtEsperar(std::stop_token st, clk::Ms d, std::stop_token tambien) {
  // clk::sleep watches one token: join both into it.
  std::stop_source joint;
  std::stop_callback a(st, [&joint] { joint.request_stop(); });
  std::stop_callback b(tambien, [&joint] { joint.request_stop(); });
  return clk::sleep(d, joint.get_token());
}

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
  int workers = 0;
  size_t capacity = 0;
  std::stop_token general;  // the central stop of the pool's time: once asked, the pool is over
  std::mutex mu;
  std::condition_variable_any room;  // a queued job was taken (or the pool ended)
  std::condition_variable_any idle;  // nothing queued and nothing running
  std::deque<std::function<void()>> queue;
  int live = 0;  // workers that have not decided to end
  int busy = 0;
  bool stopped = false;
  std::weak_ptr<PoolTareas> self;  // what the workers hold
};

namespace {
bool paradoL(const PoolTareas& p) { return p.stopped || p.general.stop_requested(); }

void terminarL(PoolTareas& p) {
  p.stopped = true;
  p.queue.clear();
  p.room.notify_all();
  p.idle.notify_all();
}

void trabajador(const std::shared_ptr<PoolTareas>& p, std::stop_token st) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard l(p->mu);
      // Queued jobs are dropped: the agent is ending. (A worker started just as the central stop
      // ended has a fresh token, but its pool is over all the same.)
      if (st.stop_requested() || p->general.stop_requested()) {
        p->live--;
        terminarL(*p);
        return;
      }
      if (p->queue.empty()) {
        p->live--;
        if (p->busy == 0) p->idle.notify_all();
        return;
      }
      job = std::move(p->queue.front());
      p->queue.pop_front();
      p->busy++;
      p->room.notify_one();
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

// Queues the job (expects p.mu held in l) and starts a worker when fewer than the pool's number
// run; false when no worker could start and none is left to take it.
bool encolarL(const std::shared_ptr<PoolTareas>& sp, std::unique_lock<std::mutex>& l, std::function<void()> job) {
  PoolTareas& p = *sp;
  p.queue.push_back(std::move(job));
  if (p.live >= p.workers) return true;
  p.live++;
  l.unlock();  // the registry's lock is never taken under a pool's
  bool started = vtTarea(p.name, [sp](std::stop_token st) { trabajador(sp, st); });
  l.lock();
  if (started) return true;
  p.live--;
  if (p.live > 0) return true;
  terminarL(p);
  return false;
}
}  // namespace

std::shared_ptr<PoolTareas> vtPoolNuevo(const std::string& name, int workers, size_t capacity) {
  auto p = std::make_shared<PoolTareas>();
  p->name = name;
  p->workers = std::max(1, workers);
  p->capacity = capacity;
  p->general = paradaActual();
  p->self = p;
  return p;
}

bool vtEnviar(PoolTareas& p, std::function<void()> job) {
  std::unique_lock l(p.mu);
  if (paradoL(p) || p.queue.size() >= p.capacity) return false;
  return encolarL(p.self.lock(), l, std::move(job));
}

bool vtEnviarEsperando(PoolTareas& p, std::function<void()> job, std::stop_token st) {
  // The central stop wakes the wait as well as the caller's own.
  std::stop_callback onGeneral(p.general, [&p] {
    std::lock_guard g(p.mu);
    p.room.notify_all();
  });
  std::unique_lock l(p.mu);
  if (!p.room.wait(l, st, [&] { return paradoL(p) || p.queue.size() < p.capacity; })) return false;
  if (paradoL(p)) return false;
  return encolarL(p.self.lock(), l, std::move(job));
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

void vtTareasEsperar(const std::string& name) {
  std::unique_lock l(regMu);
  regCv.wait(l, [&] { return !vivaL(name); });
}

// ---- process end ----------------------------------------------------------------------------

namespace {
std::stop_source finAgente;
}

void vtPedirFin() { finAgente.request_stop(); }

void vtEsperarFin() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, finAgente.get_token(), [] { return false; });
}

void vtTerminarProceso(int code, std::chrono::milliseconds limite) {
  // The one thread of the agent that is nobody's task: it ends the process should a join hang.
  std::thread([code, limite] {
    std::this_thread::sleep_for(limite);
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
  vtTareasParar();
  std::fflush(nullptr);
  std::_Exit(code);
}
