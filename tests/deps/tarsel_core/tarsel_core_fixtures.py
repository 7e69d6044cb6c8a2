"""Credentials of the catalog tests' servers and a saveable model class of the block layer, for the
conftest and for child interpreters started by the tests."""
import numpy as np

# Credentials of the test servers; tests scan outputs and logs for them.
ARTIFACTORY_USER = "deployer"
ARTIFACTORY_PASSWORD = "pw-Zq81xLm4Vb"
S3_ACCESS_KEY = "AKIAVELORATESTKEY01"
S3_SECRET_KEY = "sk/Velora+Test9b7d2c1e5f3a"
REPO = "models-local"


# ---- a saveable block ------------------------------------------------------------

BLOCK_MODULE = "velora_ts_libs.deps.tarsel_ts.blocks.testing.ridge_block"
BLOCK_ID = "6a0c2a7e-4a85-4f7e-9d51-3c1f0e2b9a10"


def make_block_class():
    from velora_ts_libs.deps.tarsel_core import ModuleBase, block

    class RidgeBlock(ModuleBase):
        """A block holding a fitted Ridge, an array and plain values."""

        def __init__(self, alpha=1.0):
            self.alpha = alpha

        def fit(self, X, y):
            from sklearn.linear_model import Ridge
            self.model_ = Ridge(alpha=self.alpha).fit(X, y)
            self.weights_ = np.linspace(0.0, 1.0, 100)
            self.info_ = {"rows": len(X), "tags": ("a", "b"), 7: [None, 1.5, b"raw"]}
            return self

        def predict(self, X):
            return self.model_.predict(X)

    RidgeBlock.__module__ = BLOCK_MODULE
    RidgeBlock.__qualname__ = "RidgeBlock"
    return block(BLOCK_ID, "Test block around a Ridge", "0.0.1")(RidgeBlock)
