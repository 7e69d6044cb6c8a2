from velora_ts_libs.deps.tarsel_ts.blocks import transformers as block_tf


def test_block_steps_are_the_window_pipeline_steps():
    from velora_ts_libs.deps.qarn.preprocessing import transformer, ts_transformer
    assert block_tf.Flatten is ts_transformer.Flatten
    assert block_tf.DataStationarizer is transformer.DataStationarizer
    assert block_tf.TSMinMaxScaler is transformer.TSMinMaxScaler
    for cls in (block_tf.Flatten, block_tf.DataStationarizer, block_tf.TSMinMaxScaler):
        cls()  # made without arguments
