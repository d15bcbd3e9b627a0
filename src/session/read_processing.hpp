#pragma once

namespace qvn {

class ClientSession;
class QvNode;

// Completes the WMB demodulator and scope vector records of a node that a
// read of the session returns with what the session knows of the device:
// rates from the time base and the highest demodulator rate, scope samples
// scaled by the device type (read at most once per call). Other nodes stay
// as they are. Errors of those reads propagate.
void applyReadProcessing(ClientSession& session, QvNode& node);

}  // namespace qvn
