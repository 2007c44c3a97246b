"""The PyTorch and TensorFlow transform modules agree where they share a result."""
import numpy as np
import pytest
import tensorflow as tf
import torch

import korvex.vision.augment_tf as A
import korvex.vision.transforms as T


@pytest.mark.parametrize("height, width", [(1, 1), (2, 4), (3, 5), (7, 4), (10, 13), (224, 224)],
                         ids=lambda v: str(v))
def test_centre_masks_agree(height, width):
    np.testing.assert_allclose(T.get_mask(height, width).numpy(), A.get_mask(height, width).numpy(), atol=1e-6)


@pytest.mark.parametrize("ks", [3, 5, 7])
def test_blur_kernels_agree_away_from_the_border(ks):
    """Same Gaussian for odd sizes; only the treatment of the border differs
    (TensorFlow counts outside pixels as zero)."""
    x = np.random.default_rng(ks).random([2, 16, 16, 3], dtype=np.float32)
    tf_out = A.blur(tf.constant(x), ks, ks / 6).numpy()
    pt_out = T.blur(torch.from_numpy(x).permute(0, 3, 1, 2), ks, ks / 6).permute(0, 2, 3, 1).numpy()
    inside = np.s_[:, ks // 2:-(ks // 2), ks // 2:-(ks // 2)]
    np.testing.assert_allclose(tf_out[inside], pt_out[inside], rtol=1e-5, atol=1e-6)
    assert not np.allclose(tf_out[:, 0], pt_out[:, 0])


@pytest.mark.parametrize("factory", ["random_transform", "random_crop"])
@pytest.mark.parametrize("dtype", ["float16", "float64"])
def test_geometric_transforms_keep_the_float_type_on_both(factory, dtype):
    x = np.random.default_rng(0).random([2, 12, 16, 3]).astype(dtype)
    x[0, 5, 7] = 0  # a black pixel, which the affine transform's fill replaces
    tf_out = getattr(A, factory)(12, 16)(tf.constant(x))
    pt_out = getattr(T, factory)(12, 16)(torch.from_numpy(x).permute(0, 3, 1, 2))
    assert tf_out.dtype.name == str(pt_out.dtype).removeprefix("torch.") == dtype
