#include "app/engine_link/engine.hpp"

// SEAM: the engine's start-up and handshake land here (launch). Until then nothing is started and
// the engine stays without a start-up report.
QCoro::Task<> Engine::launch() { co_return; }
