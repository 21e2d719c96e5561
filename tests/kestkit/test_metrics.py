"""kestkit.metrics: the publisher's copy, and real exporters reading it on their own threads."""

from __future__ import annotations

import threading
import urllib.request
import warnings

import pytest

from kest import Regulator
from kestkit import RegulatorSink
from kestkit.metrics import CardinalityWarning, PrometheusCollector, Publisher


def run_turn(sink, n, *, tools=3, fail_every=2):
    sink.turn_start(f"Deploy the billing server, attempt {n}")
    for t in range(tools):
        sink.tool_call("search", f'{{"q": "step {n}.{t}"}}')
        sink.tool_result("search", t % fail_every != 0, 100 * (t + 1))
    sink.turn_complete("Deployed.")
    sink.cost(25, 40 + n, 300)
    sink.quality_feedback(0.8)
    return sink.decide()


def turn_end_values(reg):
    """The regulator's per-turn values, read at the turn's end."""
    return (reg.tool_total_calls(), reg.tool_failure_count(), reg.tool_total_duration_ms())


def test_counters_add_up_what_each_turn_ended_with_and_gauges_are_the_last_snapshot():
    reg = Regulator.for_user("alice")
    publisher = Publisher(reg)
    sums = [0, 0, 0]
    for n in range(4):
        run_turn(publisher, n, tools=n + 1)
        for i, v in enumerate(turn_end_values(reg)):
            sums[i] += v
    alice = publisher.published().users["alice"]
    assert (alice.tool_calls_total, alice.tool_failures_total) == (sums[0], sums[1])
    assert alice.tool_duration_seconds_total == pytest.approx(sums[2] / 1000)
    assert alice.tokens_out_total == reg.total_tokens_out()

    # Gauges are the regulator's own figures at the last decide.
    snap = reg.metrics_snapshot()
    assert alice.confidence == snap["kest.confidence"]
    assert alice.logprob_coverage == snap["kest.logprob_coverage"]
    assert alice.turn_tool_calls == snap["kest.tool_total_calls"] == 4
    assert alice.turn_tool_duration_seconds == snap["kest.tool_total_duration_ms"] / 1000

    # A new turn resets the gauges, never the counters.
    publisher.turn_start("Something else entirely")
    publisher.decide()
    alice = publisher.published().users["alice"]
    assert alice.turn_tool_calls == 0 and alice.tool_calls_total == sums[0]


def test_events_from_worker_threads_count_and_gauges_wait_for_the_owner():
    reg = Regulator.for_user("alice")
    publisher = Publisher(reg)
    publisher.turn_start("Deploy the billing server")

    def worker():
        for _ in range(3):
            publisher.tool_call("search", None)
        publisher.tool_result("search", False, 250)
        publisher.decide()  # off the owner: no regulator read

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    alice = publisher.published().users["alice"]
    assert alice.tool_calls_total == 3 and alice.tool_failures_total == 1
    assert alice.turn_tool_calls == 0  # the queue is not applied yet
    assert publisher.decide().stop is None
    assert publisher.published().users["alice"].turn_tool_calls == 3


def test_a_publisher_made_off_the_owner_thread_keeps_its_counts_for_the_first_decide():
    plain = RegulatorSink(Regulator.for_user("alice"))
    publisher = Publisher()
    box = {}

    def worker():  # e.g. a callback thread that sets up the chain
        sink = box["sink"] = publisher.wrap(plain)
        sink.tool_call("search", None)
        sink.tool_result("search", False, 40)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert publisher.published().users == {}  # the user id could not be read yet
    box["sink"].decide()
    alice = publisher.published().users["alice"]
    assert (alice.tool_calls_total, alice.tool_failures_total, alice.turn_tool_calls) == (1, 1, 1)
    assert alice.tool_duration_seconds_total == 0.04


def test_one_publisher_serves_many_sinks_and_counts_survive_the_regulators():
    publisher = Publisher()
    for user, turns in (("alice", 2), ("bob", 3), ("alice", 1)):
        sink = publisher.wrap(Regulator.for_user(user))  # e.g. one per request
        for n in range(turns):
            run_turn(sink, n)
    published = publisher.published()
    assert published.users["alice"].tool_calls_total == 9
    assert published.users["bob"].tool_calls_total == 9
    assert published.total("tool_calls_total") == 18
    with pytest.raises(RuntimeError, match="wraps no sink"):
        publisher.turn_start("x")


def test_publish_for_a_bare_regulator_adds_each_turn_at_its_end():
    publisher = Publisher()
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg)
    expected = 0
    for n in range(3):
        run_turn(sink, n, tools=2 + n)
        publisher.publish(reg, turn_ended=False)  # a look mid-turn adds nothing
        publisher.publish(reg)
        expected += reg.tool_total_calls()
    # A restored regulator's cumulative figures start from zero again.
    restored = Regulator.from_json(reg.export_json())
    run_turn(RegulatorSink(restored), 9, tools=1)
    publisher.publish(restored)
    alice = publisher.published().users["alice"]
    assert alice.tool_calls_total == expected + 1
    assert alice.tokens_out_total == reg.total_tokens_out() + restored.total_tokens_out()
    assert alice.turn_tool_calls == 1


# -- Prometheus --------------------------------------------------------------


def prom_registry(publisher, **kwargs):
    prometheus_client = pytest.importorskip("prometheus_client")
    registry = prometheus_client.CollectorRegistry()
    registry.register(PrometheusCollector(publisher, **kwargs))
    return prometheus_client, registry


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def test_prometheus_text_sums_counters_and_leaves_per_user_gauges_out():
    publisher = Publisher()
    for user in ("alice", "bob"):
        sink = publisher.wrap(Regulator.for_user(user))
        run_turn(sink, 0)
        run_turn(sink, 1)
    prometheus_client, registry = prom_registry(publisher)
    text = prometheus_client.generate_latest(registry).decode()
    got = samples(text)
    assert got["kest_tool_calls_total"] == 12
    assert got["kest_tool_failures_total"] == 8
    assert got["kest_tool_duration_seconds_total"] == pytest.approx(2.4)
    assert got["kest_tokens_out_total"] == 2 * (40 + 41)
    assert got["kest_implicit_corrections_total"] == 0
    assert "# TYPE kest_tool_calls_total counter" in text
    assert "kest_confidence" not in text and "alice" not in text


def test_prometheus_user_label_is_opt_in_with_a_warning_and_escapes_ids():
    publisher = Publisher()
    tricky = 'eve "the\\quoted"\nuser'
    for user in ("alice", tricky):
        run_turn(publisher.wrap(Regulator.for_user(user)), 0)
    with pytest.warns(CardinalityWarning, match="one series per user"):
        prometheus_client, registry = prom_registry(publisher, user_label="user")
    text = prometheus_client.generate_latest(registry).decode()
    got = samples(text)
    assert got['kest_tool_calls_total{user="alice"}'] == 3
    assert got['kest_confidence{user="alice"}'] == pytest.approx(
        publisher.published().users["alice"].confidence
    )
    assert got['kest_turn_tool_duration_seconds{user="alice"}'] == pytest.approx(0.6)
    assert got['kest_cost_cap_tokens{user="alice"}'] == 10000
    assert 'kest_tool_calls_total{user="eve \\"the\\\\quoted\\"\\nuser"} 3.0' in text


def test_prometheus_http_scrape_on_its_own_thread_while_the_loop_runs():
    publisher = Publisher()
    prometheus_client, registry = prom_registry(publisher)
    server, thread = prometheus_client.start_http_server(0, addr="127.0.0.1", registry=registry)
    port = server.server_address[1]
    scrapes, stop = [], threading.Event()

    def scrape():
        while not stop.is_set():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
                scrapes.append((r.status, samples(r.read().decode())))

    scraper = threading.Thread(target=scrape)
    scraper.start()
    try:
        sink = publisher.wrap(Regulator.for_user("alice"))
        for n in range(200):
            run_turn(sink, n)
            if n == 100 and not scrapes:
                stop.wait(1.0)  # let a scrape land mid-run
    finally:
        stop.set()
        scraper.join()
        server.shutdown()
        server.server_close()
    assert scrapes and all(status == 200 for status, _ in scrapes)
    calls = [got["kest_tool_calls_total"] for _, got in scrapes]
    assert calls == sorted(calls)  # a counter never goes back
    assert publisher.published().total("tool_calls_total") == 600


# -- OpenTelemetry -----------------------------------------------------------


def test_otel_in_memory_reader_collects_on_its_own_thread_while_the_loop_runs():
    sdk_metrics = pytest.importorskip("opentelemetry.sdk.metrics")
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    from kestkit.metrics import register_otel_metrics

    reader = InMemoryMetricReader()
    provider = sdk_metrics.MeterProvider(metric_readers=[reader])
    publisher = Publisher()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CardinalityWarning)
        register_otel_metrics(provider.get_meter("kest-test"), publisher, user_attribute="user.id")

    collected, errors, stop = [], [], threading.Event()

    def collect():
        while not stop.is_set():
            try:
                collected.append(reader.get_metrics_data())
            except BaseException as exc:  # the thread fault would derive from BaseException
                errors.append(exc)
                return

    collector = threading.Thread(target=collect)
    collector.start()
    try:
        sink = publisher.wrap(Regulator.for_user("alice"))
        for n in range(100):
            run_turn(sink, n)
    finally:
        stop.set()
        collector.join()
    assert not errors and collected

    points = {}
    for rm in reader.get_metrics_data().resource_metrics:
        for sm in rm.scope_metrics:
            for metric in sm.metrics:
                for point in metric.data.data_points:
                    # Older SDKs add histograms of their own beside ours.
                    if hasattr(point, "value"):
                        key = (metric.name, metric.unit, tuple(sorted(point.attributes.items())))
                        points[key] = point.value
    user = (("user.id", "alice"),)
    assert points[("kest.tool.calls", "{call}", user)] == 300
    assert points[("kest.tool.duration", "s", user)] == pytest.approx(60.0)
    assert points[
        ("kest.token.usage", "{token}", (("gen_ai.token.type", "output"), ("user.id", "alice")))
    ] == sum(40 + n for n in range(100))
    assert points[("kest.confidence", "1", user)] == publisher.published().users["alice"].confidence
    assert points[("kest.turn.tool.calls", "{call}", user)] == 3
    provider.shutdown()


def test_otel_without_a_user_attribute_sums_counters_and_reports_no_gauges():
    sdk_metrics = pytest.importorskip("opentelemetry.sdk.metrics")
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    from kestkit.metrics import register_otel_metrics

    reader = InMemoryMetricReader()
    provider = sdk_metrics.MeterProvider(metric_readers=[reader])
    publisher = Publisher()
    register_otel_metrics(provider.get_meter("kest-test"), publisher)
    for user in ("alice", "bob"):
        run_turn(publisher.wrap(Regulator.for_user(user)), 0)
    names = {}
    for rm in reader.get_metrics_data().resource_metrics:
        for sm in rm.scope_metrics:
            for metric in sm.metrics:
                names[metric.name] = [
                    p.value for p in metric.data.data_points if hasattr(p, "value")
                ]
    assert names["kest.tool.calls"] == [6]
    assert "kest.confidence" not in names or names["kest.confidence"] == []
    provider.shutdown()


def test_exporters_take_only_a_publisher():
    pytest.importorskip("prometheus_client")
    with pytest.raises(TypeError, match="Publisher"):
        PrometheusCollector(Regulator.for_user("alice"))
