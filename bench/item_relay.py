"""3. Benchrelay's CPU time and peak memory during a test at 500M, and the
highest loss-free UDP rate through the relay against bare iperf."""
from iperf_report import server_report
from results_table import ratio, verdict
from session import BenchError, log, wait_until
from udp_receivers import (DISTURBANCE_ATTEMPTS, UdpReceivers, alive, cpu_seconds,
                           pause_before_attempt, peak_memory_kb)

RELAY_RATE = "500M"
MEMORY_TARGET_KB = 8192
RATE_STEP = 200  # coarse step of the UDP search, Mbit/s
RATE_RESOLUTION = 2  # the search ends when its bounds are this many percent apart
MODES = ("bare", "relay", "bare2")  # bare2: bare iperf once more

# What a rate did to a receiver.
TAKEN, LOST, SENDER_SHORT = "taken", "lost", "sender short"


def run(bench, table):
    receivers = UdpReceivers(bench)
    receivers.set_up()
    _relay_cost(bench, receivers, table)
    _relay_rate(bench, receivers, table)


def _relay_cost(bench, receivers, table):
    seconds = bench.relay_seconds
    log("Benchrelay during a %d s test at -b %s" % (seconds, RELAY_RATE))
    for attempt in range(1, DISTURBANCE_ATTEMPTS + 1):
        if attempt > 1:
            pause_before_attempt(attempt)
        receiver = receivers.start("relay")
        if receiver is None:
            continue
        relay = receiver.process.pid
        uploads = receivers.upload_count()
        output = receivers.send(RELAY_RATE, seconds)
        # The final summary line makes the relay upload its log; its cost counts.
        wait_until(lambda: receivers.upload_count() > uploads, 5)
        running = receiver.process.poll() is None and alive(receiver.iperf_pid)
        if running:
            relay_cpu = cpu_seconds(relay)
            iperf_cpu = cpu_seconds(receiver.iperf_pid)
            hwm = peak_memory_kb(relay)
        receivers.stop(receiver)
        report = server_report(output) if running else None
        if report:
            break
        log("  disturbed (iperf gone or no report), repeating")
    else:
        raise BenchError("the relay test was disturbed %d times" % DISTURBANCE_ATTEMPTS)
    lost, total, mbps = report
    log("  received %.1f Mbit/s, lost %d/%d; Benchrelay %.2f s CPU, iperf %.2f s CPU, "
        "Benchrelay VmHWM %d kB" % (mbps, lost, total, relay_cpu, iperf_cpu, hwm))
    relay_cpu, iperf_cpu = round(relay_cpu, 2), round(iperf_cpu, 2)
    table.row("Benchrelay CPU, %d s at %.1f Mbit/s" % (seconds, mbps), "%.2f s" % relay_cpu,
              "iperf server %.2f s" % iperf_cpu, ratio(relay_cpu, iperf_cpu, 4)[1], "-", "-")
    table.row("  Benchrelay CPU per second of test", "%.2f %%" % (relay_cpu / seconds * 100),
              "one core", "%.4f" % (relay_cpu / seconds), "-", "-")
    value = round(hwm / MEMORY_TARGET_KB, 4)
    table.row("Benchrelay peak memory, %d s test" % seconds, "%.1f MiB" % (hwm / 1024),
              "target 8 MiB", "%.2f" % value, "< 1.00", verdict(value, "<", 1))


class RateSearch:
    """The highest loss-free rate of one receiver: coarse steps upwards until
    a loss, then halving the gap between the highest loss-free rate and the
    lowest lossy one until they are RATE_RESOLUTION percent apart; a rate
    the sender cannot deliver ends the search too."""

    def __init__(self, mode, rate_max):
        self.mode = mode
        self.rate_max = rate_max
        self.low = self.high = self.limit = 0
        self.next = RATE_STEP
        self.done = False
        self.best_clean_mbps = 0.0  # the highest rate received in a loss-free trial

    def record(self, rate, outcome):
        if outcome == TAKEN:
            self.low = rate
        elif outcome == LOST:
            self.high = rate
        else:
            self.limit = rate
            self.done = True
            return
        if self.high == 0:
            self.next = rate + RATE_STEP
            self.done = self.next > self.rate_max
        elif ((self.high - self.low) * 100 <= self.low * RATE_RESOLUTION
              or self.high - self.low <= 10):
            self.done = True
        else:
            self.next = (self.low + self.high) // 2

    def note(self):
        if self.high:
            return "%dM (loss at %dM)" % (self.low, self.high)
        if self.limit:
            return "%dM (sender short at %dM)" % (self.low, self.limit)
        return "%dM (no loss up to it)" % self.low


def _loss_free(bench, receivers, search, rate):
    """TAKEN when two of at most three trials lose nothing, LOST when two
    lose datagrams, SENDER_SHORT when the sender could not deliver the rate
    (a loss-free trial that received less than 97% of it does not count;
    three of them end the search there). One stray loss or one lucky trial
    does not decide."""
    kind = search.mode.rstrip("2")
    clean = lossy = short = 0
    while clean + lossy + short < 6:
        lost, total, mbps = receivers.trial_retrying(kind, "%d000000" % rate, bench.trial_seconds)
        log("  %s %dM: lost %d/%d, received %.1f Mbit/s" % (search.mode, rate, lost, total, mbps))
        if lost:
            lossy += 1
        elif mbps < 0.97 * rate:
            short += 1
        else:
            clean += 1
        if not lost:
            search.best_clean_mbps = max(search.best_clean_mbps, mbps)
        if clean >= 2:
            return TAKEN
        if lossy >= 2:
            return LOST
        if short >= 3:
            return SENDER_SHORT
    return TAKEN if clean > lossy else LOST


def _relay_rate(bench, receivers, table):
    """The searches advance in turn, so they see the same machine: the relay,
    bare iperf, and bare iperf once more, whose difference from the first is
    the search's own spread here."""
    log("Highest loss-free UDP rate, relay against bare iperf (%d s trials)" % bench.trial_seconds)
    searches = {mode: RateSearch(mode, bench.rate_max) for mode in MODES}
    turn = 0
    while not all(search.done for search in searches.values()):
        # A different search goes first each turn.
        order = MODES[turn % 3:] + MODES[:turn % 3]
        turn += 1
        for mode in order:
            search = searches[mode]
            if not search.done:
                rate = search.next
                search.record(rate, _loss_free(bench, receivers, search, rate))
    bare, relay, bare2 = (searches[mode] for mode in MODES)
    log("  bare: %s, relay: %s, bare again: %s" % (bare.note(), relay.note(), bare2.note()))
    relay_ratio, relay_text = ratio(relay.low, bare.low, 3)
    spread, spread_text = ratio(bare2.low, bare.low, 3)
    if abs(relay_ratio - 1) <= 0.02:
        judged = "met"
    elif abs(relay_ratio - 1) <= abs(spread - 1):
        judged = "not resolved (bare vs bare %s)" % spread_text
    else:
        judged = "NOT MET"
    # Neither receiver lost anything before the sender ran out: both take
    # every rate this machine can send, and the bounds are the sender's.
    if bare.high == 0 and relay.high == 0:
        if bare.limit == 0 and relay.limit == 0:
            judged = "no loss in either up to %dM" % bench.rate_max
        else:
            judged = "no loss in either up to the sender's limit"
    table.row("Highest loss-free UDP rate (-b), relay vs bare", relay.note(), "bare " + bare.note(),
              relay_text, "0.98-1.02", judged)
    table.row("  bare iperf again vs bare (the search's spread)", bare2.note(),
              "bare " + bare.note(), spread_text, "-", "-")
    table.row("  highest rate received in a loss-free trial", "%.1f Mbit/s" % relay.best_clean_mbps,
              "bare %.1f Mbit/s" % bare.best_clean_mbps,
              ratio(relay.best_clean_mbps, bare.best_clean_mbps, 3)[1], "-", "-")
    table.row("  the same, bare iperf again vs bare", "%.1f Mbit/s" % bare2.best_clean_mbps,
              "bare %.1f Mbit/s" % bare.best_clean_mbps,
              ratio(bare2.best_clean_mbps, bare.best_clean_mbps, 3)[1], "-", "-")
