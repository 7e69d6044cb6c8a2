from velora_ts_libs.deps.qivo.data_structures.context import get_or_create
from velora_ts_libs.deps.qivo.data_structures.java_bridge import convert_to_java_list


def test_context_is_one_per_process_and_offers_the_entries():
    ctx = get_or_create()
    assert get_or_create() is ctx
    entry = ctx.packages.time_series.ml.matrix_profile
    assert hasattr(entry.MatrixProfiles, "stomp") and hasattr(entry.PythonConnector, "fluss")
    assert ctx.java_bridge.convert_to_java_list is convert_to_java_list
