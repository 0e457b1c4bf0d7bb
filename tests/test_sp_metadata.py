"""SP metadata, the configuration dry run, settings validation and the metadata view."""

import logging
import time
import traceback
import types

import pytest
import webtest
from lxml import etree
from pyramid.config import Configurator
from pyramid.httpexceptions import HTTPBadRequest
from pyramid.request import Request

import velmora_saml.saml as saml
import velmora_saml.views as views
from onelogin.saml2.auth import OneLogin_Saml2_Auth
from tests.support.settings import SP_HOST, auth_settings, idp_config, toolkit_settings

SamlIDPConfig = saml.SamlIDPConfig
# Fixed dates keep the toolkit's document the same from one call to the next.
STABLE = {"metadataValidUntil": "2999-01-01T00:00:00Z", "metadataCacheDuration": "P7D"}


@pytest.fixture
def velmora_log(caplog):
    caplog.set_level(logging.DEBUG, logger="velmora")
    return caplog


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "velmora"]


def sp_request():
    return Request.blank("/saml/metadata/idp1", headers={"Host": SP_HOST})


def stable_config(idp_id="idp1", **security):
    return idp_config(idp_id, settings=toolkit_settings(idp_id, **{**STABLE, **security}))


def without_sso_url(idp_id):
    settings = toolkit_settings(idp_id, **STABLE)
    del settings["idp"]["singleSignOnService"]
    return idp_config(idp_id, settings=settings)


class TestSpMetadata:
    def test_equals_the_toolkits_own_document(self):
        config = stable_config()
        document = SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        request_data = SamlIDPConfig.map_pyramid_to_saml_request(sp_request())
        own = OneLogin_Saml2_Auth(request_data, toolkit_settings("idp1", **STABLE)).get_settings().get_sp_metadata()
        assert document == own
        root = etree.fromstring(document)
        assert root.get("entityID") == config["settings"]["sp"]["entityId"]

    @pytest.mark.parametrize("security, errors", [
        ({"metadataValidUntil": "2001-01-01T00:00:00Z"}, ["expired_xml"]),
        ({"metadataCacheDuration": "seven days"}, ["invalid_xml"]),
    ])
    def test_invalid_document_raises_the_error_list(self, security, errors):
        idp = SamlIDPConfig(stable_config(**security), sp_request(), users=[])
        with pytest.raises(ValueError) as caught:
            idp.get_sp_metadata()
        assert caught.value.args == (errors,)
        assert str(caught.value) == str(errors)

    def test_toolkit_failures_pass_unchanged(self):
        import xmlsec

        config = stable_config(signMetadata=True)
        config["settings"]["sp"]["privateKey"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
        idp = SamlIDPConfig(config, sp_request(), users=[])
        with pytest.raises(xmlsec.Error, match="cannot load key"):
            idp.get_sp_metadata()


class TestCheckedOnce:
    """The toolkit's check of a document is reused for a later document of
    the same settings object that differs only in a validUntil still ahead;
    anything else is checked again."""

    @pytest.fixture
    def checks(self, monkeypatch):
        """How often the toolkit's metadata check reads the schema, and a
        clock offset for the toolkit's document builder."""
        import onelogin.saml2.metadata as builder
        from onelogin.saml2.xml_utils import OneLogin_Saml2_XML

        runs, offset = [], [0]
        original = OneLogin_Saml2_XML.validate_xml
        monkeypatch.setattr(OneLogin_Saml2_XML, "validate_xml",
                            staticmethod(lambda *a, **k: runs.append(a[1]) or original(*a, **k)))
        monkeypatch.setattr(builder, "time", lambda: time.time() + offset[0])
        return types.SimpleNamespace(runs=runs, offset=offset)

    @pytest.mark.parametrize("security, runs", [
        ({}, 1),                                                       # validUntil now + 2 days
        (STABLE, 1),                                                   # the same document twice
        ({"signMetadata": True}, 2),                                   # the signature covers validUntil
        ({"metadataValidUntil": "2999-01-01T00:00:00.5Z"}, 2),         # not a plain UTC time
        ({"metadataValidUntil": "2999-01-01T00:00:00Z", "metadataCacheDuration": "-PT0.5S"}, 2),
    ])
    def test_which_documents_are_checked_again(self, checks, security, runs):
        config = idp_config("idp1", settings=toolkit_settings("idp1", **security))
        documents = []
        for offset in (0, 10):
            checks.offset[0] = offset
            try:
                documents.append(SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata())
            except ValueError as e:  # the negative duration: expired each time
                documents.append(e.args)
        assert len(checks.runs) == runs

    def test_a_fresh_validuntil_is_served_and_an_edit_is_checked(self, checks):
        config = idp_config("idp1", settings=toolkit_settings("idp1"))
        first = SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        checks.offset[0] = 10
        second = SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        until = [etree.fromstring(d).get("validUntil").encode() for d in (first, second)]
        assert until[0] < until[1] and second == first.replace(until[0], until[1])
        SamlIDPConfig.cached_saml_settings["idp1"]["sp"]["entityId"] = "https://sp.example.test/edited"
        third = SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        assert etree.fromstring(third).get("entityID") == "https://sp.example.test/edited"
        assert len(checks.runs) == 2

    def test_an_expired_validuntil_is_checked_again(self, checks):
        ahead = int(time.time()) + 2
        config = stable_config(metadataValidUntil=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ahead)))
        SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        time.sleep(max(0.0, ahead + 1.1 - time.time()))
        with pytest.raises(ValueError) as caught:
            SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        assert caught.value.args == (["expired_xml"],) and len(checks.runs) == 2

    def test_a_replaced_check_is_called(self, monkeypatch):
        from onelogin.saml2.settings import OneLogin_Saml2_Settings

        config = stable_config()
        SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()
        monkeypatch.setattr(OneLogin_Saml2_Settings, "validate_metadata", lambda self, xml: ["replaced"])
        with pytest.raises(ValueError, match="replaced"):
            SamlIDPConfig(config, sp_request(), users=[]).get_sp_metadata()


class TestValidateIdpConfig:
    def test_valid_idp_is_cached_for_later_logins(self):
        config = stable_config()
        assert SamlIDPConfig.validate_idp_config(config) is None
        assert SamlIDPConfig.cached_saml_settings == {"idp1": config["settings"]}
        assert config["settings"]["extra_request_options"]["set_nameid_policy"] is True

    def test_first_settings_call_fixes_the_timeout(self):
        SamlIDPConfig.validate_idp_config(stable_config("a"), 10)
        SamlIDPConfig.validate_idp_config(stable_config("b"), 3)
        assert SamlIDPConfig.saml_http_timeout == 10

    def test_cached_settings_are_used_even_when_the_config_changed(self):
        config = stable_config()
        SamlIDPConfig.validate_idp_config(config)
        changed = without_sso_url("idp1")
        changed["settings"]["idp"]["metadata"] = "http://127.0.0.1:9/never-fetched"
        config["settings"] = changed["settings"]
        SamlIDPConfig.validate_idp_config(config)
        with pytest.raises(saml.OneLogin_Saml2_Error):
            SamlIDPConfig.validate_idp_config(changed | {"idp_name": "fresh"})

    def test_dry_run_request_data_and_login_arguments(self, monkeypatch):
        made = []

        class RecordingAuth(OneLogin_Saml2_Auth):
            def __init__(self, request_data, settings):
                made.append(dict(request_data))
                super().__init__(request_data, settings)

            def login(self, **kwargs):
                made.append(kwargs)
                return super().login(**kwargs)

        monkeypatch.setattr(saml, "OneLogin_Saml2_Auth", RecordingAuth)
        settings = toolkit_settings("idp1", **STABLE)
        settings["extra_request_options"] = {"force_authn": True}
        SamlIDPConfig.validate_idp_config(idp_config("idp1", settings=settings))
        assert made == [
            {"https": "on", "http_host": "", "script_name": "", "request_uri": "",
             "get_data": "", "post_data": ""},
            {"return_to": None, "force_authn": True, "is_passive": False, "set_nameid_policy": True},
        ]

    @pytest.mark.parametrize("security, errors", [
        ({"metadataValidUntil": "2001-01-01T00:00:00Z"}, ["expired_xml"]),
        ({"metadataCacheDuration": "seven days"}, ["invalid_xml"]),
    ])
    def test_metadata_errors(self, security, errors):
        with pytest.raises(ValueError) as caught:
            SamlIDPConfig.validate_idp_config(stable_config(**security))
        assert caught.value.args == (errors,)

    def test_invalid_toolkit_settings_raise_the_toolkit_error(self):
        with pytest.raises(saml.OneLogin_Saml2_Error) as caught:
            SamlIDPConfig.validate_idp_config(without_sso_url("idp1"))
        assert "idp_sso_not_found" in str(caught.value)
        # The same configuration on the login path is a ValueError with the prefix.
        with pytest.raises(ValueError) as login_error:
            SamlIDPConfig.generate_login_url(without_sso_url("idp1"), sp_request(), "/")
        assert str(login_error.value) == f"Invalid SAML configuration: {caught.value}"

    def test_failed_metadata_fetch_does_not_fail_validation(self, tmp_path, velmora_log):
        config = stable_config()
        config["settings"]["idp"]["metadata"] = str(tmp_path / "absent.xml")
        assert SamlIDPConfig.validate_idp_config(config) is None
        assert any(level == "ERROR" and message.startswith("Failed to load metadata for idp1 because of ")
                   for level, message in records(velmora_log))


def three_idps():
    return auth_settings(
        ("broken", without_sso_url("broken")),
        ("good", stable_config("good")),
        ("off", stable_config("off") | {"enabled": False}),
    )


class TestValidateSamlSettings:
    def test_switches_off_only_the_invalid_idp(self, velmora_log):
        settings = three_idps()
        providers = settings["authentication_policies"]["saml"]["identity_providers"]
        assert saml.validate_saml_settings(settings, 5) is None
        assert [providers[i]["enabled"] for i in ("broken", "good", "off")] == [False, True, False]
        logged = records(velmora_log)
        (error,) = [message for level, message in logged if level == "ERROR"]
        head, _, trace = error.partition("\n")
        assert head == "Saml IdP broken config is invalid. See the documentation regarding SAML Configuration"
        assert trace.startswith("Traceback (most recent call last):\n")
        assert trace.count('  File "') == 1
        assert "onelogin/saml2/settings.py" in trace
        assert trace.endswith("OneLogin_Saml2_Error: Invalid dict settings: idp_sso_not_found\n")
        assert ("DEBUG", "SAML IdP off is disabled") in logged
        assert logged[-1] == ("DEBUG", "Loaded SAML idps: good")
        loader = saml.SamlAuthLoader(settings)
        with pytest.raises(ValueError, match='^Identity provider "broken" is disabled$'):
            loader.load_by_id("broken")
        assert loader.load_by_id("good") is providers["good"]

    def test_a_later_run_skips_the_switched_off_idp(self, velmora_log):
        settings = three_idps()
        saml.validate_saml_settings(settings, 5)
        velmora_log.clear()
        saml.validate_saml_settings(settings, 5)
        assert records(velmora_log) == [
            ("DEBUG", "SAML IdP broken is disabled"),
            ("DEBUG", "SAML settings for good restored from cache"),
            ("DEBUG", "SAML IdP off is disabled"),
            ("DEBUG", "Loaded SAML idps: good"),
        ]

    def test_error_line_shows_the_innermost_frame_of_the_failure(self, monkeypatch, velmora_log):
        def trial(idp_config, timeout):
            check(idp_config)

        def check(idp_config):
            raise RuntimeError(f"trial of {idp_config['idp_name']} failed")

        try:
            check({"idp_name": "a"})
        except RuntimeError:
            expected = traceback.format_exc(-1)
        monkeypatch.setattr(SamlIDPConfig, "validate_idp_config", staticmethod(trial))
        settings = auth_settings(("a", stable_config("a")), ("b", stable_config("b")))
        saml.validate_saml_settings(settings, 5)
        assert records(velmora_log)[0] == (
            "ERROR", "Saml IdP a config is invalid. See the documentation regarding SAML Configuration\n" + expected)
        assert records(velmora_log)[-1] == ("DEBUG", "Loaded SAML idps: ")
        assert "RuntimeError: trial of b failed" in records(velmora_log)[1][1]

    def test_error_line_for_a_failure_raised_by_the_plugin(self, velmora_log):
        settings = auth_settings(("old", stable_config("old", metadataValidUntil="2001-01-01T00:00:00Z")))
        saml.validate_saml_settings(settings, 5)
        error = records(velmora_log)[0][1]
        assert error.endswith("in validate_idp_config\nValueError: ['expired_xml']\n")
        assert error.count('  File "') == 1

    def test_passing_idps_are_listed_in_settings_order(self, velmora_log):
        settings = auth_settings(("b", stable_config("b")), ("a", stable_config("a")))
        saml.validate_saml_settings(settings, 5)
        assert records(velmora_log)[-1] == ("DEBUG", "Loaded SAML idps: b, a")

    def test_saml_disabled(self, monkeypatch, velmora_log):
        settings = three_idps()
        settings["authentication_policies"]["saml"]["enabled"] = 0
        before = repr(settings)
        monkeypatch.setattr(SamlIDPConfig, "validate_idp_config", None)
        saml.validate_saml_settings(settings, 5)
        assert records(velmora_log) == [("DEBUG", "SAML disabled"), ("DEBUG", "Loaded SAML idps: ")]
        assert repr(settings) == before

    def test_no_providers(self, velmora_log):
        settings = auth_settings()
        settings["authentication_policies"]["saml"]["identity_providers"] = None
        saml.validate_saml_settings(settings, 5)
        assert settings["authentication_policies"]["saml"]["identity_providers"] == {}
        assert records(velmora_log) == [("DEBUG", "Loaded SAML idps: ")]

    @pytest.mark.parametrize("settings", [{}, {"authentication_policies": {}}])
    def test_not_configured(self, velmora_log, settings):
        assert saml.validate_saml_settings(settings, 5) is None
        (record,) = [r for r in velmora_log.records if r.name == "velmora"]
        assert record.levelname == "ERROR"
        assert isinstance(record.msg, ValueError) and str(record.msg) == "SAML is not configured"

    def test_provider_without_enabled_stops_the_run(self):
        settings = three_idps()
        del settings["authentication_policies"]["saml"]["identity_providers"]["broken"]["enabled"]
        with pytest.raises(KeyError, match="enabled"):
            saml.validate_saml_settings(settings, 5)
        assert settings["authentication_policies"]["saml"]["identity_providers"]["good"]["enabled"] is True

    def test_an_interrupt_in_a_trial_is_not_swallowed(self, monkeypatch):
        tried = []

        def trial(idp_config, timeout):
            tried.append(idp_config["idp_name"])
            raise KeyboardInterrupt

        monkeypatch.setattr(SamlIDPConfig, "validate_idp_config", staticmethod(trial))
        settings = auth_settings(("a", stable_config("a")), ("b", stable_config("b")))
        with pytest.raises(KeyboardInterrupt):
            saml.validate_saml_settings(settings, 5)
        assert tried == ["a"]
        assert settings["authentication_policies"]["saml"]["identity_providers"]["a"]["enabled"] is True

    def test_an_id_that_is_not_text_fails_the_final_line(self):
        with pytest.raises(TypeError):
            saml.validate_saml_settings(auth_settings((1, stable_config("one"))), 5)


def make_app(settings):
    config = Configurator(settings={"auth_settings": settings})
    config.add_route("saml_metadata", "/saml/metadata/{idp_id}")
    config.add_view(views.saml_metadata_view, route_name="saml_metadata")
    return webtest.TestApp(config.make_wsgi_app(), extra_environ={"HTTP_HOST": SP_HOST})


class TestMetadataView:
    def settings(self):
        return auth_settings(
            ("idp1", stable_config("idp1")),
            ("off", stable_config("off") | {"enabled": False}),
            ("old", stable_config("old", metadataValidUntil="2001-01-01T00:00:00Z")),
        )

    def test_serves_the_document(self):
        settings = self.settings()
        response = make_app(settings).get("/saml/metadata/idp1")
        assert response.status_int == 200
        assert response.content_type == "text/xml"
        idp_settings = settings["authentication_policies"]["saml"]["identity_providers"]["idp1"]
        assert response.body == SamlIDPConfig(idp_settings, sp_request(), users=[]).get_sp_metadata()

    @pytest.mark.parametrize("idp_id", ["unknown", "off"])
    def test_unknown_and_disabled_idps_look_alike(self, idp_id):
        response = make_app(self.settings()).get(f"/saml/metadata/{idp_id}", status=400,
                                                 headers={"Accept": "text/plain"})
        assert f"IdP {idp_id} does not exist or disabled" in response.text
        assert "Location" not in response.headers

    def test_invalid_metadata_is_a_bad_request_with_the_error_list(self):
        response = make_app(self.settings()).get("/saml/metadata/old", status=400,
                                                 headers={"Accept": "text/plain"})
        assert "['expired_xml']" in response.text

    def test_called_directly(self, monkeypatch):
        made = []

        class RecordingConfig(SamlIDPConfig):
            def __init__(self, *args, **kwargs):
                made.append((args[1:], kwargs))
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(views, "SamlIDPConfig", RecordingConfig)
        request = sp_request()
        request.registry = types.SimpleNamespace(settings={"auth_settings": self.settings()})
        request.matchdict = {"idp_id": "old"}
        with pytest.raises(HTTPBadRequest) as caught:
            views.saml_metadata_view(None, request)
        assert caught.value.explanation == "['expired_xml']"
        assert isinstance(caught.value.__context__, ValueError)
        assert made == [((request,), {"users": []})]
        request.matchdict = {"idp_id": 42}
        with pytest.raises(HTTPBadRequest) as caught:
            views.saml_metadata_view(None, request)
        assert caught.value.explanation == "IdP 42 does not exist or disabled"
        assert str(caught.value.__context__) == "IdP is not found"

    def test_other_errors_pass_unchanged(self):
        settings = self.settings()
        del settings["authentication_policies"]["saml"]["identity_providers"]["idp1"]["user_config_attribute"]
        with pytest.raises(KeyError, match="user_config_attribute"):
            make_app(settings).get("/saml/metadata/idp1")
