import sys
import qvn.core

host, port, device = sys.argv[1], int(sys.argv[2]), sys.argv[3]
daq = qvn.core.qvDAQServer(host, port, 6)
rate = f"/{device}/demods/0/rate"
daq.setDouble(rate, 1000.0)
print("rate:", daq.getDouble(rate), "Sa/s")

daq.subscribe(f"/{device}/demods/0/sample")
data = daq.poll(0.2, 100, 0, True)
sample = data[f"/{device}/demods/0/sample"]
print("samples:", len(sample["x"]), "first x:", sample["x"][0])
