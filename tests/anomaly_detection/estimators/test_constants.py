from velora_ts_libs.anomaly_detection.estimators import constants


def test_constants():
    assert constants.RUNMODE_TEST == "test"
    pairs = [(row["pattern"], row["type"]) for row in constants.SYNTHESIZED_ANOMALY]
    assert pairs == [("Point", "LocalizedExtreme"), ("Segment", "LevelShift"), ("Segment", "Variance"),
                     ("Segment", "Trend")]
