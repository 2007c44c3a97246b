"""Who a job is opened for.

The job reporter asks `get_user_id` once per job, when the job is opened. The
id comes from the environment variable KORVEX_USER_ID; when it is unset or
empty the user is DEFAULT_USER_ID ("anonymous"). The job reporter looks the
function up on its own module each time, so tests replace it there
(`korvex.common_utils.job_reporter.get_user_id`).
"""
import os

USER_ID_VARIABLE = "KORVEX_USER_ID"
DEFAULT_USER_ID = "anonymous"


def get_user_id() -> str:
    """The id of the user running korvex, as text."""
    return os.environ.get(USER_ID_VARIABLE) or DEFAULT_USER_ID
