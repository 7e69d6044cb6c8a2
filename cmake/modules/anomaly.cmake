# Anomaly-detection algorithms
