// Answers one JSON line per line read from standard input, for the Python test that
// compares the PID advisor's loop model with SciPy. A line holds KEY=VALUE settings on
// top of the defaults: type (the device type text), source, order, in, out, closed,
// tfin, tfout, dutbw, fcenter, q, delay, p, i, d. The answer holds the whole open and
// closed loop with their delays absorbed, the displayed function with its delay, the
// grids and the computed bandwidth (Hz), phase margin (degrees), its frequency, the Bode
// response and the step response.

#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "modules/pid_advisor/pid_loop_model.hpp"

namespace {

nlohmann::json system(const qvn::control::TransferFn& f) {
  return {{"num", f.numerator}, {"den", f.denominator}, {"delay", f.properties.delay}};
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::string type = "PLXLI";
    qvn::PidAdvisorSettings s;
    std::istringstream in(line);
    for (std::string item; in >> item;) {
      const std::string key = item.substr(0, item.find('='));
      const std::string value = item.substr(item.find('=') + 1);
      if (key == "type") {
        type = value;
        continue;
      }
      const double number = std::stod(value);
      const auto integer = static_cast<std::int64_t>(number);
      if (key == "source") s.dutSource = integer;
      if (key == "order") s.demodOrder = integer;
      if (key == "in") s.pidInputIndex = integer;
      if (key == "out") s.pidOutputIndex = integer;
      if (key == "closed") s.tfClosedLoop = integer;
      if (key == "tfin") s.tfInput = integer;
      if (key == "tfout") s.tfOutput = integer;
      if (key == "dutbw") s.dutBw = number;
      if (key == "fcenter") s.dutFcenter = number;
      if (key == "q") s.dutQ = number;
      if (key == "delay") s.dutDelay = number;
      if (key == "p") s.p = number;
      if (key == "i") s.i = number;
      if (key == "d") s.d = number;
    }
    qvn::PidAdvisorParams params;
    qvn::setDeviceType(params, type);
    const qvn::PidLoopFunctions loop = qvn::pidLoopFunctions(params, s);
    qvn::PidResponses r;
    if (!qvn::computeResponses(params, s, nullptr, r)) {
      std::cout << "{}\n";
      continue;
    }
    nlohmann::json answer = {{"open", system(loop.wholeOpenLoop)},
                             {"closed", system(loop.wholeClosedLoop)},
                             {"displayed", system(loop.displayed)},
                             {"freq", r.frequencyGrid},
                             {"bw", r.closedLoopBandwidth},
                             {"pm", r.phaseMargin},
                             {"pmfreq", r.phaseMarginFrequency}};
    for (const auto& value : r.bodeResponse) {
      answer["bode"].push_back({value.real(), value.imag()});
    }
    for (const auto& [time, value] : r.stepResponse) {
      answer["time"].push_back(time);
      answer["step"].push_back(value);
    }
    std::cout << answer.dump() << "\n";
  }
  return 0;
}
