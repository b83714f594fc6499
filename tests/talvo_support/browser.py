"""Headless Chromium driven through Selenium, to use the web console's page
as a person would.

Selenium and the driver are Debian's (python3-selenium, chromium-driver),
seen by Debian's own interpreter; the suites that import this module run
under /usr/bin/python3. Every wait is bounded.
"""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from .simulator import WAIT


class Browser:
    """Headless Chromium in a profile of its own, removed on close()."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="talvo-chromium-")
        options = webdriver.ChromeOptions()
        options.add_argument("--headless=new")
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
        options.add_argument("--disable-dev-shm-usage")
        # The browser and its driver on loopback, whatever proxy the
        # environment names.
        options.add_argument("--no-proxy-server")
        options.ignore_local_proxy_environment_variables()
        options.add_argument(f"--user-data-dir={self.profile}")
        options.add_argument(f"--window-size={width},{height}")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # The driver named, so that Selenium looks for no other.
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        try:
            self.driver = webdriver.Chrome(options=options, service=Service(driver_path))
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(WAIT)
        self.driver.set_script_timeout(WAIT)
        self.log = []  # the browser's console, every entry read so far

    def open(self, url):
        self.driver.get(url)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def field(self, name):
        """The text of the element with data-field=`name`."""
        return self.find(f'[data-field="{name}"]').text

    def wait_until(self, predicate, timeout=WAIT, message=""):
        """The first true value of predicate(), tried every 20 ms."""
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(
            lambda _: predicate(), message)

    def console(self):
        """Every console entry so far (the driver hands each out once)."""
        self.log += self.driver.get_log("browser")
        return self.log

    def console_errors(self):
        """Errors, and Content-Security-Policy violations at any level."""
        return [entry for entry in self.console()
                if entry["level"] == "SEVERE" or "Content Security Policy" in entry["message"]]

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
