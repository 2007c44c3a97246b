"""Cost of naming a phase's table images as phases with the same label pile up.

Every phase's final call ends at the same step with the same labels, in one
folder, as 2,000 phases of one class in one process would: each phase's table
images take the next free "-N" name. The phases are timed in blocks; a block
late in the run costs as much as the first one when finding a free name does
not grow with the phases before.

Prints the seconds of the first and the last block and their ratio (target:
at most 1.10).

    scripts/dev python bench/table_image_names.py [--phases 2000] [--block 400]
"""
import argparse
import os
import sys
import tempfile
import time

os.environ.setdefault("WANDB_MODE", "disabled")

import numpy as np  # noqa: E402

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.common_utils.run_ledger import Logger  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--phases", type=int, default=2000)
    parser.add_argument("--block", type=int, default=400)
    args = parser.parse_args()

    classes = ["tench", "goldfish", "shark"]
    config = Config(user_config=UserConfig(verbose=1),
                    vision_config=VisionConfig(class_list=classes, target_classes=[0], target_class_ix=[0]))
    mask = np.eye(3)[:1]
    rng = np.random.default_rng(0)
    logits = rng.normal(size=(1, 3)).astype(np.float32)
    probs = np.exp(logits) / np.exp(logits).sum()
    image = rng.random((1, 3, 8, 8)).astype(np.float32)
    blocks = []
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        started = time.perf_counter()
        for phase in range(1, args.phases + 1):
            logger = Logger(config, mask, [], [], None, None, "prototype")
            logger.verbose_log(5, logits, probs, None, [0.1], image, image, None, logits, final=True)
            if phase % args.block == 0:
                now = time.perf_counter()
                blocks.append(now - started)
                started = now
        last_name = logger.get_table()[1][0, -1]
    first, last = blocks[0], blocks[-1]
    print(f"{args.phases} phases of one label, blocks of {args.block}: first {first:.2f} s, last {last:.2f} s, "
          f"ratio {last / first:.2f} (last image {os.path.basename(last_name)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
